#pragma once

// The user's session as the single-instance channel sees it: the process
// id, the session id (ProcessIdToSessionId, which the programs look up in
// kernel32 at run time), the session's lock file, the user's private
// temporary folder, where the local socket lives, the socket itself, and who
// is at the other end of a local connection.
//
// Thread: called on the application's thread only (the single-instance
// channel lives there); the native implementation keeps no state.

#include "Platform/Platform.h"

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <functional>
#include <string>

namespace Tellan {
namespace Platform {

// The longest folder getPrivateTempPath gives: a local socket's path must
// stay under 108 bytes with a file name of up to 43 bytes added.
constexpr std::size_t PRIVATE_TEMP_PATH_MAX = 64;

class Session {
public:
    virtual ~Session() = default;

    using ProcessIdToSessionIdFunction = std::function<bool(std::uint32_t processId, std::uint32_t* sessionId)>;

    // GetCurrentProcessId
    virtual std::uint32_t getCurrentProcessId() = 0;

    // The function ProcessIdToSessionId of kernel32, looked up by name; empty
    // when the look-up finds none. Each call looks up anew.
    virtual ProcessIdToSessionIdFunction lookUpProcessIdToSessionId() = 0;

    // The user's temporary folder, which no other local user can enter (what
    // GetTempPathW gives on Windows), without a trailing separator and at most
    // PRIVATE_TEMP_PATH_MAX bytes long; created when missing. False with
    // ERROR_ACCESS_DENIED_CODE when the folder is someone else's, cannot be
    // made private or holds entries of others that cannot be removed.
    virtual bool getPrivateTempPath(std::string* folder) = 0;

    // Opens the lock file at `path` (of any length) for reading and writing,
    // making it when missing; a link there is not followed. The file is this
    // user's alone to read and write: one of ours that others could read, or
    // that was closed to us, is made so again. A handle >= 0, or -1 with the
    // last error: ERROR_ACCESS_DENIED_CODE when what stands there is not a
    // regular file of this user (it is left as it is), ERROR_PATH_NOT_FOUND_CODE
    // when the folder is missing.
    virtual int openLockFile(const boost::filesystem::path& path) = 0;

    // Whether the lock file open on `handle` is still the one at `path`,
    // neither removed nor replaced. When it is, and someone changed who may
    // read or write it, it is made this user's alone again.
    virtual bool isLockFileAt(int handle, const boost::filesystem::path& path) = 0;

    // A local socket listening at `path`, where nothing may stand yet, that
    // only this user may connect to. Its file carries the sticky bit, which
    // tells clean-ups of the runtime folder to leave it. The handle is
    // non-blocking; -1 with the last error.
    virtual int listenLocal(const std::string& path) = 0;

    // The next connection waiting on `listener` (non-blocking), or -1 with
    // WSAEWOULDBLOCK_CODE when none waits and ERROR_TOO_MANY_OPEN_FILES_CODE
    // when this process or the system has no descriptor left for it.
    virtual int acceptLocal(int listener) = 0;

    // Closes a listener or a connection it gave; -1 is ignored. A listener's
    // socket file stays where it is.
    virtual void closeLocal(int handle) = 0;

    // Whether the process at the other end of the connected local socket
    // `descriptor` runs as this user (its credentials when it connected or
    // began to listen).
    virtual bool isPeerOfCurrentUser(int descriptor) = 0;

    static Session& native();
};

} // namespace Platform
} // namespace Tellan
