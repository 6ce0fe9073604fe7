#pragma once

#include <boost/filesystem/path.hpp>

namespace Tellan {
namespace Platform {

// Tells at once when a file's name goes away: the entry removed, moved away
// or replaced, or its folder removed or moved (ReadDirectoryChangesW on
// Windows, inotify here). Nothing polls: a thread that waits sleeps until
// something happens or it is woken.
//
// A watch is made, armed and closed by its owner; one thread of the owner's
// waits on it; wake() may come from any thread.
class FileWatch {
public:
    virtual ~FileWatch() = default;

    enum class Change {
        // The watched name, or its folder, went or was replaced; or the watch
        // lost its folder. Arm it again once there is one.
        Gone,
        // wake() was called.
        Woken,
        Failed,
    };

    // A new watch, watching nothing yet: a handle, or -1 with the last error
    // set.
    virtual int open() = 0;

    // Watches the entry at `path` in its folder, and the folder itself,
    // instead of what the watch watched before. False with the last error
    // set (2 or 3 when the folder is missing).
    virtual bool watch(int handle, const boost::filesystem::path& path) = 0;

    // Waits, without a time limit, for the next change.
    virtual Change wait(int handle) = 0;

    // Ends the wait under way, or the next one, with Woken.
    virtual void wake(int handle) = 0;

    // Ends the watch; no one may wait on it any more. -1 is ignored.
    virtual void close(int handle) = 0;

    static FileWatch& native();
};

} // namespace Platform
} // namespace Tellan
