#include "Platform/FileShare.h"
#include "Platform/PathAt_linux.h"
#include "Platform/Platform.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace Tellan {
namespace Platform {

namespace {

struct flock wholeFile(short type)
{
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0; // to the end, however far the file grows
    return lock;
}

int openForLock(int folder, const char* name, int flags)
{
    int fd;
    do
        fd = ::openat(folder, name, flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// A symbolic link at the path is never followed: the product's folders hold
// none of their own.
int openForLock(const boost::filesystem::path& path, int flags)
{
    const PathAt at(path);
    return at.ok() ? openForLock(at.folder(), at.name(), flags) : -1;
}

bool heldByAnother(int fd)
{
    // Asking for a write lock reports any lock another description holds.
    struct flock lock = wholeFile(F_WRLCK);
    return ::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

// A read lease is refused while any description is open for writing. While
// it is held, a writer's open waits for it to go, so the lease may cover a
// deletion. A writer opening the file meanwhile breaks the lease, and the
// kernel signals the holder: SIGIO by default, which would end the process.
// SIGURG is ignored unless someone handles it.
Writers takeReadLease(int fd)
{
    struct stat info = {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        return Writers::Unknown;
    if (::fcntl(fd, F_SETSIG, SIGURG) == 0 && ::fcntl(fd, F_SETLEASE, F_RDLCK) == 0)
        return Writers::None;
    return errno == EAGAIN ? Writers::Open : Writers::Unknown;
}

void dropLease(int fd) { ::fcntl(fd, F_SETLEASE, F_UNLCK); }

// A description that can write. While someone tests for writers with a
// read lease, the kernel refuses a non-blocking writable open with
// EWOULDBLOCK until that lease goes, which is at once: try again a few
// times, and call a lease that stays a sharing violation.
int openForHold(const boost::filesystem::path& path)
{
    for (int attempt = 0; attempt < 50; ++attempt) {
        const int fd = openForLock(path, O_RDWR);
        if (fd >= 0 || errno != EWOULDBLOCK)
            return fd;
        ::usleep(1000);
    }
    return -1;
}

class LinuxFileShare final : public FileShare {
public:
    int holdInUse(const boost::filesystem::path& path) override
    {
        // A write lock needs a writable description; a file we may only read
        // is held with a read lock, which still stops every write lock.
        int fd = openForHold(path);
        short type = F_WRLCK;
        if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
            fd = openForLock(path, O_RDONLY);
            type = F_RDLCK;
        }
        if (fd < 0 && errno == EWOULDBLOCK) {
            setLastError(ERROR_SHARING_VIOLATION_CODE);
            return -1;
        }
        if (fd < 0) {
            // Not errorFromErrno: holding a file promises 2 (missing) or 5.
            setLastError(errno == ENOENT || errno == ENOTDIR ? ERROR_FILE_NOT_FOUND_CODE : ERROR_ACCESS_DENIED_CODE);
            return -1;
        }
        if (regularFileOnly(fd) < 0)
            return -1;
        struct flock lock = wholeFile(type);
        if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
            const int error = errno;
            ::close(fd);
            // A lock held by another description: EAGAIN or EACCES.
            setLastError(error == EAGAIN || error == EACCES ? ERROR_SHARING_VIOLATION_CODE : ERROR_ACCESS_DENIED_CODE);
            return -1;
        }
        return fd;
    }

    void releaseInUse(int handle) override
    {
        // Closing the description drops its lock and its lease.
        if (handle >= 0)
            ::close(handle);
    }

    bool isHeldAt(int handle, const boost::filesystem::path& path) override
    {
        return handle >= 0 && stampOfHeld(handle).sameFile(Files::native().statusOf(path, Files::Links::Stop));
    }

    bool truncateHeld(int handle, std::uint64_t size) override
    {
        if (handle < 0 || size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
            return false;
        int result;
        do
            result = ::ftruncate(handle, static_cast<off_t>(size));
        while (result != 0 && errno == EINTR);
        return result == 0;
    }

    bool isInUse(const boost::filesystem::path& path) override
    {
        const int fd = openForLock(path, O_RDONLY);
        if (fd < 0)
            return false;
        const bool held = heldByAnother(fd);
        ::close(fd);
        return held;
    }

    Writers writersOf(const boost::filesystem::path& path) override
    {
        const int fd = openForLock(path, O_RDONLY);
        if (fd < 0)
            return Writers::Unknown;
        // Given back at once, so no writer is ever held up.
        const Writers writers = takeReadLease(fd);
        if (writers == Writers::None)
            dropLease(fd);
        ::close(fd);
        return writers;
    }

    FileStamp stampOfHeld(int handle) override
    {
        struct stat info = {};
        if (handle < 0 || ::fstat(handle, &info) != 0)
            return FileStamp();
        return stampFrom(info);
    }

    bool moveNoReplace(const boost::filesystem::path& from, const boost::filesystem::path& to) override
    {
        const PathAt source(from, true);
        const PathAt target(to, true);
        if (!source.ok() || !target.ok()
            || !moveNoReplace(source.folder(), source.name(), target.folder(), target.name())) {
            setLastError(errorFromErrno(errno));
            return false;
        }
        return true;
    }

    int openForRemoval(const boost::filesystem::path& path, Writers& writers) override
    {
        writers = Writers::Unknown;
        const int fd = openForLock(path, O_RDONLY);
        if (fd < 0) {
            setLastError(errorFromErrno(errno));
            return -1;
        }
        writers = takeReadLease(fd);
        // Marked for reading: a pass that finds the file aside leaves it to
        // this removal. Refused only while another holds it, which
        // isHeldByAnother then tells.
        struct flock lock = wholeFile(F_RDLCK);
        ::fcntl(fd, F_OFD_SETLK, &lock);
        return fd;
    }

    bool isHeldByAnother(int handle) override { return handle >= 0 && heldByAnother(handle); }

    bool unlink(const boost::filesystem::path& path) override
    {
        const PathAt at(path);
        if (!at.ok() || ::unlinkat(at.folder(), at.name(), 0) != 0) {
            setLastError(errorFromErrno(errno));
            return false;
        }
        return true;
    }

private:
    // Where the file system refuses the no-replace flag, a hard link does the
    // same: it fails when the name is taken.
    static bool moveNoReplace(int fromFolder, const char* from, int toFolder, const char* to)
    {
        if (::renameat2(fromFolder, from, toFolder, to, RENAME_NOREPLACE) == 0)
            return true;
        if (errno != EINVAL || ::linkat(fromFolder, from, toFolder, to, 0) != 0)
            return false;
        return ::unlinkat(fromFolder, from, 0) == 0;
    }
};

} // namespace

FileShare& FileShare::native() { return immortal<LinuxFileShare>(); }

} // namespace Platform
} // namespace Tellan
