/*
 * Reports through inotify when a watched file name disappears or is replaced, and lets another
 * thread cut a wait short through an eventfd. open() pairs a non-blocking inotify descriptor,
 * which is the handle, with an eventfd kept in a map under a mutex. watch() points the inotify
 * descriptor at the path's folder and remembers the entry name. wait() polls both descriptors, and
 * readEvents() drains the queue, keeping only events of the current folder watch or an overflow.
 */
#include "Platform/FileWatch.h"
#include "Platform/Platform.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace Tellan {
namespace Platform {

namespace {

// What happens to the folder itself, and to the watched entry in it.
constexpr std::uint32_t kFolderEvents = IN_DELETE_SELF | IN_MOVE_SELF;
// IN_CREATE and IN_MOVED_TO count too: a new entry taking the name means the watched file was
// replaced.
constexpr std::uint32_t kEntryEvents = IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE;

struct Watch {
    // The eventfd that wake() writes and wait() polls; its counter keeps a wake until a wait reads
    // it.
    int wakeFd = -1;
    int folder = -1; // the watch descriptor of the folder, -1 when none
    std::string name;
};

class LinuxFileWatch final : public FileWatch {
public:
    int open() override
    {
        const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (fd < 0) {
            setLastError(errorFromErrno(errno));
            return -1;
        }
        const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wakeFd < 0) {
            setLastError(errorFromErrno(errno));
            ::close(fd);
            return -1;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        watches_[fd].wakeFd = wakeFd;
        return fd;
    }

    bool watch(int handle, const boost::filesystem::path& path) override
    {
        // inotify takes the folder by its path, which must be within the
        // kernel's limit; the Logs folder is.
        const std::string folder = path.parent_path().string();
        // With no parent part the name is looked for in the working directory; IN_ONLYDIR makes
        // the call fail when the parent is not a folder.
        const int descriptor = ::inotify_add_watch(handle, folder.empty() ? "." : folder.c_str(),
                                                   kFolderEvents | kEntryEvents | IN_ONLYDIR);
        // Kept before locking, since removing an older watch below may change errno.
        const int error = errno;
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = watches_.find(handle);
        if (found == watches_.end()) {
            setLastError(ERROR_INVALID_HANDLE_CODE);
            return false;
        }
        Watch& w = found->second;
        // The same folder gives the same descriptor; one that went is gone
        // from the kernel already.
        if (w.folder >= 0 && w.folder != descriptor)
            ::inotify_rm_watch(handle, w.folder);
        w.folder = descriptor;
        w.name = path.filename().string();
        if (descriptor < 0) {
            setLastError(errorFromErrno(error));
            return false;
        }
        return true;
    }

    Change wait(int handle) override
    {
        int wakeFd = -1;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const auto found = watches_.find(handle);
            if (found == watches_.end()) {
                setLastError(ERROR_INVALID_HANDLE_CODE);
                return Change::Failed;
            }
            // Copied out so the poll below runs without the mutex, leaving wake() and watch() free
            // meanwhile.
            wakeFd = found->second.wakeFd;
        }
        for (;;) {
            pollfd fds[2] = {{handle, POLLIN, 0}, {wakeFd, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                setLastError(errorFromErrno(errno));
                return Change::Failed;
            }
            // The wake is checked first, so it wins when both are ready; inotify events stay
            // queued for a later wait.
            if (fds[1].revents != 0) {
                std::uint64_t count = 0;
                // Reading an eventfd returns and resets its counter, so several wakes give a
                // single Woken.
                if (::read(wakeFd, &count, sizeof count) < 0 && errno != EAGAIN) {}
                return Change::Woken;
            }
            // Events about other names send the loop back to poll.
            if (readEvents(handle))
                return Change::Gone;
        }
    }

    void wake(int handle) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = watches_.find(handle);
        const std::uint64_t one = 1;
        if (found != watches_.end() && ::write(found->second.wakeFd, &one, sizeof one) < 0) {}
    }

    void close(int handle) override
    {
        if (handle < 0)
            return;
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = watches_.find(handle);
        if (found == watches_.end())
            return;
        ::close(found->second.wakeFd);
        ::close(handle);
        watches_.erase(found);
    }

private:
    // Reads what the kernel has: true when something of it concerns the
    // watched entry or its folder.
    bool readEvents(int handle)
    {
        // Room for sixteen events with the longest names; the loop reads until the non-blocking
        // descriptor has nothing left.
        alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
        bool gone = false;
        for (;;) {
            const ssize_t got = ::read(handle, buffer, sizeof buffer);
            if (got <= 0)
                return gone;
            std::lock_guard<std::mutex> lock(mutex_);
            const auto found = watches_.find(handle);
            if (found == watches_.end())
                return gone;
            const Watch& w = found->second;
            for (ssize_t at = 0; at < got;) {
                inotify_event event;
                std::memcpy(&event, buffer + at, sizeof event);
                const char* name = buffer + at + sizeof event;
                // len covers the name with its null padding, so the next event starts right after
                // it.
                at += ssize_t(sizeof event + event.len);
                // An overflow carries no watch descriptor; events of a folder watch since replaced
                // carry its old one and are dropped.
                if (event.wd != w.folder && !(event.mask & IN_Q_OVERFLOW))
                    continue;
                if ((event.mask & (kFolderEvents | IN_IGNORED | IN_UNMOUNT | IN_Q_OVERFLOW)) != 0)
                    gone = true;
                else if ((event.mask & kEntryEvents) != 0 && event.len > 0 && w.name == name)
                    gone = true;
            }
        }
    }

    std::mutex mutex_;
    // Keyed by the inotify descriptor that open() returns; a handle not found here makes watch()
    // and wait() fail and wake() and close() do nothing.
    std::map<int, Watch> watches_;
};

} // namespace

FileWatch& FileWatch::native() { return immortal<LinuxFileWatch>(); }

} // namespace Platform
} // namespace Tellan
