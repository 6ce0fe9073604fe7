#pragma once

// Whether a file may be deleted now: one rule, over facts gathered by
// whoever asks, so that the upload queue (may it be sent?), the report pass
// (may it go?) and its tests all ask the same question the same way.
//
// Pure functions: any thread may call them.

#include "Platform/FileShare.h"
#include "Platform/Files.h"

namespace Tellan {
namespace LongPath {

// Why a file stays, or Removed when it may go (or went).
enum class Removal {
    Removed,
    // Nothing stands at the name any more.
    Missing,
    // The name stands for another file now.
    Replaced,
    // Another size or modification time than when it was read.
    Changed,
    // Someone has it open for writing.
    BeingWritten,
    // Its writers cannot be told, and it did not stand unchanged from the
    // pass before to now.
    NotQuiet,
    // Another description holds it in use.
    InUse,
    // It could not be looked at, moved or deleted.
    Failed,
    // A removal that ended before it was done left it aside, and it has a
    // name again; never the rule's answer.
    Interrupted,
};

// The facts of one file, as a removal gathers them.
struct RemovalFacts {
    // The file as it was read (or looked at, when nothing was read).
    Platform::FileStamp expected;
    // What stood at its name just before the removal took it aside: its
    // change time counts from there, since the move itself sets it.
    Platform::FileStamp atName;
    // The name could not be looked at, for another reason than nothing
    // standing there.
    bool notLookedAt = false;
    // The file as it is now, wherever it stands; invalid when it could not
    // be opened. Asked at the name, the same as atName.
    Platform::FileStamp current;
    // What the report pass before this one saw at the name; invalid when it
    // saw nothing.
    Platform::FileStamp previousPass;
    Platform::Writers writers = Platform::Writers::None;
    bool heldByAnother = false;
};

// May the file go now? Removed when it may, otherwise why not. A file whose
// writers cannot be told may go only when it stood unchanged, its
// attributes included, since the pass before: a writer that keeps it open
// without writing for one pass is the most that cannot be seen.
Removal removalOf(const RemovalFacts& facts);

// The word that says why a file stays ("changed", "openForWriting", ...);
// null for Removed.
const char* keptBecause(Removal removal);

} // namespace LongPath
} // namespace Tellan
