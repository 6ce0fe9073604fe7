#pragma once

#include "Platform/Files.h"

#include <boost/filesystem/path.hpp>

#include <cstdint>

namespace Tellan {
namespace Platform {

// Windows file sharing, as far as the programs rely on it. There, a file open
// for writing cannot be renamed or deleted by anyone else, and a file that its
// writer holds open without sharing cannot be opened for reading. Linux allows
// both, so a holder marks its file in use with an open-file-description lock
// (which every other description sees, in this process or another), and a
// reader asks whether anyone has the file open for writing.
//
// Those locks keep out only processes that ask, so a deletion is made of
// steps that no writer can come between: move the file aside without
// replacing anything, open it under a read lease, then unlink it or move it
// back. Whether it may go is decided above this layer, from what the steps
// tell.
//
// Paths may be of any length: beyond the kernel's limit they reach it
// relative to an open descriptor of their folder. Any thread may call; a
// handle is used by one thread at a time.

// Whether anyone has a file open for writing.
enum class Writers {
    None,
    Open,
    // Cannot be told: not the file's owner, a file system without leases,
    // not a regular file.
    Unknown,
};

class FileShare {
public:
    virtual ~FileShare() = default;

    // Marks the file at `path` as in use through a description of its own
    // (read-write where allowed, else read-only) locked over the whole file.
    // Returns a handle >= 0, or -1 with the last error set: 32 (sharing
    // violation) when another description holds the file, 2 when it does not
    // exist, 5 otherwise.
    virtual int holdInUse(const boost::filesystem::path& path) = 0;

    // Ends a hold, or a removal's handle; -1 is ignored.
    virtual void releaseInUse(int handle) = 0;

    // True when the held file is the one now at `path`: the same file, not
    // merely the same name (someone may have moved it and put another there).
    virtual bool isHeldAt(int handle, const boost::filesystem::path& path) = 0;

    // Cuts the held file back to `size` bytes, wherever it now stands.
    // False when it cannot (no hold, a read-only hold, an error).
    virtual bool truncateHeld(int handle, std::uint64_t size) = 0;

    // True when another description holds the file in use, for writing or,
    // as a removal does, for reading. A missing file, or any error, gives
    // false.
    virtual bool isInUse(const boost::filesystem::path& path) = 0;

    // Whether some process, this one included, has the file open for
    // writing; Unknown when it cannot be told (not a regular file, not the
    // file's owner, a file system without leases).
    virtual Writers writersOf(const boost::filesystem::path& path) = 0;

    // The held file, wherever it now stands; invalid without a hold.
    virtual FileStamp stampOfHeld(int handle) = 0;

    // The steps of a removal.
    //
    // Moves `from` to `to`, both in one folder, only while nothing stands at
    // `to`; false with the last error set, 183 when something does.
    virtual bool moveNoReplace(const boost::filesystem::path& from, const boost::filesystem::path& to) = 0;

    // Opens the file at `path` to be judged and perhaps deleted: read only,
    // never through a symbolic link, marked in use for reading so that no
    // one else moves it meanwhile, and, when no description has it open for
    // writing, under a read lease, which keeps every writer's open waiting
    // until the handle is released. `writers` says which: None while the
    // lease is held. A handle for stampOfHeld, isHeldByAnother and
    // releaseInUse, or -1 with the last error set.
    virtual int openForRemoval(const boost::filesystem::path& path, Writers& writers) = 0;

    // True when another description holds the file of `handle` in use.
    virtual bool isHeldByAnother(int handle) = 0;

    // Deletes the file at `path` (the name, while a removal's handle keeps
    // writers out).
    virtual bool unlink(const boost::filesystem::path& path) = 0;

    static FileShare& native();
};

} // namespace Platform
} // namespace Tellan
