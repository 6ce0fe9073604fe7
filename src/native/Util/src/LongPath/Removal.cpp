/*
 * removalOf checks the facts in a fixed order: first whether the name could be looked at and stood
 * for the expected file, then whether the file as it is now is still that file, then whether
 * another holds it, then whether it changed, and last its writers. So a replaced file reports
 * Replaced even while held. Only unknown writers reach stoodUnchanged; keptBecause turns each
 * answer into its word.
 */
#include "LongPath/Removal.h"

namespace Tellan {
namespace LongPath {

namespace {

// Nothing changed, contents or attributes, between what the pass before
// saw and what stood at the name just now.
bool stoodUnchanged(const RemovalFacts& facts)
{
    // The change time is compared with atName, not current: current was read after the move aside,
    // which set it anew.
    return facts.previousPass.unchangedFrom(facts.expected)
           && facts.previousPass.changedNanoseconds == facts.atName.changedNanoseconds;
}

} // namespace

Removal removalOf(const RemovalFacts& facts)
{
    if (!facts.atName.valid)
        return facts.notLookedAt ? Removal::Failed : Removal::Missing;
    if (!facts.atName.sameFile(facts.expected))
        return Removal::Replaced;
    if (!facts.current.valid)
        return Removal::Failed;
    if (!facts.current.sameFile(facts.expected))
        return Removal::Replaced;
    if (facts.heldByAnother)
        return Removal::InUse;
    if (!facts.atName.unchangedFrom(facts.expected) || !facts.current.unchangedFrom(facts.expected))
        return Removal::Changed;
    switch (facts.writers) {
    case Platform::Writers::None: return Removal::Removed;
    case Platform::Writers::Open: return Removal::BeingWritten;
    case Platform::Writers::Unknown: break;
    }
    // None allows removal outright, Open never does; Unknown falls through to the pass-to-pass
    // comparison.
    return stoodUnchanged(facts) ? Removal::Removed : Removal::NotQuiet;
}

const char* keptBecause(Removal removal)
{
    switch (removal) {
    case Removal::Removed: return nullptr;
    case Removal::Missing: return "missing";
    case Removal::Replaced: return "replaced";
    case Removal::Changed: return "changed";
    case Removal::BeingWritten: return "openForWriting";
    case Removal::NotQuiet: return "notQuiet";
    case Removal::InUse: return "inUse";
    case Removal::Interrupted: return "interrupted";
    case Removal::Failed: break;
    }
    // Failed, and any value outside the enum, give "failed".
    return "failed";
}

} // namespace LongPath
} // namespace Tellan
