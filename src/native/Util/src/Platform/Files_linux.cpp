#include "Platform/Files.h"
#include "Platform/PathAt_linux.h"
#include "Platform/Platform.h"

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Tellan {
namespace Platform {

namespace {

// Closes the descriptor when the copy is done with it.
struct Descriptor {
    explicit Descriptor(int value) : fd(value) {}
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int fd;
};

// False, with the last error of the errno that made the call fail.
bool failed()
{
    setLastError(errorFromErrno(errno));
    return false;
}

int openAt(const boost::filesystem::path& path, int flags, mode_t mode = 0)
{
    const PathAt at(path);
    if (!at.ok()) {
        failed();
        return -1;
    }
    int fd;
    do
        fd = ::openat(at.folder(), at.name(), flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        failed();
    return fd;
}

bool unlinkAt(const boost::filesystem::path& path, int flags)
{
    const PathAt at(path);
    return (at.ok() && ::unlinkat(at.folder(), at.name(), flags) == 0) || failed();
}

bool writeAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        size -= std::size_t(written);
    }
    return true;
}

// Every byte of `from`, or false. A read that fails partway, or a file that
// ends short of the size it had when opened, is no copy: the caller deletes
// the source after a copy, so a short one would lose the rest.
bool copyBytes(int from, int to, std::uint64_t expected)
{
    std::vector<char> buffer(64 * 1024);
    std::uint64_t copied = 0;
    for (;;) {
        const ssize_t read = ::read(from, buffer.data(), buffer.size());
        if (read < 0 && errno == EINTR)
            continue;
        if (read < 0)
            return false;
        if (read == 0)
            return copied == expected;
        if (!writeAll(to, buffer.data(), std::size_t(read)))
            return false;
        copied += std::uint64_t(read);
    }
}

// Removes the entry `name` of the open folder `parent` and, for a folder,
// all it holds first; a link is removed, never followed. False when any
// part fails.
bool removeTreeAt(int parent, const char* name)
{
    if (::unlinkat(parent, name, 0) == 0)
        return true;
    if (errno != EISDIR)
        return false;
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    DIR* folder = ::fdopendir(fd);
    if (folder == nullptr) {
        ::close(fd);
        return false;
    }
    std::vector<std::string> entries;
    while (const dirent* entry = ::readdir(folder)) {
        const std::string entryName = entry->d_name;
        if (entryName != "." && entryName != "..")
            entries.push_back(entryName);
    }
    bool whole = true;
    for (const std::string& entry : entries)
        whole = removeTreeAt(::dirfd(folder), entry.c_str()) && whole;
    ::closedir(folder);
    return ::unlinkat(parent, name, AT_REMOVEDIR) == 0 && whole;
}

class LinuxFiles final : public Files {
public:
    FileStamp statusOf(const boost::filesystem::path& path, Links links) override
    {
        const PathAt at(path);
        struct stat info = {};
        if (!at.ok() || ::fstatat(at.folder(), at.name(), &info, links == Links::Stop ? AT_SYMLINK_NOFOLLOW : 0) != 0) {
            failed();
            return FileStamp();
        }
        return stampFrom(info);
    }

    bool makeFolder(const boost::filesystem::path& path) override
    {
        const PathAt at(path);
        return (at.ok() && ::mkdirat(at.folder(), at.name(), 0777) == 0) || failed();
    }

    bool move(const boost::filesystem::path& from, const boost::filesystem::path& to) override
    {
        const PathAt source(from);
        const PathAt target(to);
        return (source.ok() && target.ok()
                && ::renameat(source.folder(), source.name(), target.folder(), target.name()) == 0)
               || failed();
    }

    // Keeps the file's last-write time and mode, as a move does: pruning
    // orders files by that time.
    bool copy(const boost::filesystem::path& from, const boost::filesystem::path& to) override
    {
        // Not blocking, so that a pipe at the path is refused rather than waited on.
        const Descriptor in(openAt(from, O_RDONLY | O_NONBLOCK));
        struct stat source = {};
        if (in.fd < 0)
            return false;
        if (::fstat(in.fd, &source) != 0 || !S_ISREG(source.st_mode)) {
            setLastError(ERROR_ACCESS_DENIED_CODE);
            return false;
        }
        bool copied = false;
        {
            Descriptor out(openAt(to, O_WRONLY | O_CREAT | O_TRUNC, 0600));
            if (out.fd < 0)
                return false;
            copied = copyBytes(in.fd, out.fd, std::uint64_t(source.st_size));
            if (copied) {
                ::fchmod(out.fd, source.st_mode & 07777);
                const timespec times[2] = {source.st_atim, source.st_mtim};
                ::futimens(out.fd, times);
            }
            // Closed here, not by the Descriptor: close can report a late write error.
            const int fd = out.fd;
            out.fd = -1;
            copied = ::close(fd) == 0 && copied;
        }
        if (copied)
            return true;
        setLastError(ERROR_GEN_FAILURE_CODE);
        unlinkAt(to, 0);
        return false;
    }

    bool remove(const boost::filesystem::path& path) override
    {
        const PathAt at(path);
        if (!at.ok())
            return failed();
        if (::unlinkat(at.folder(), at.name(), 0) == 0)
            return true;
        return (errno == EISDIR && ::unlinkat(at.folder(), at.name(), AT_REMOVEDIR) == 0) || failed();
    }

    bool removeAll(const boost::filesystem::path& path) override
    {
        const PathAt at(path);
        return (at.ok() && removeTreeAt(at.folder(), at.name())) || failed();
    }

    Handle openForReading(const boost::filesystem::path& path) override
    {
        const int fd = openAt(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
        if (fd < 0) {
            // Anything but a missing file is refused access, a link too.
            if (getLastError() != ERROR_FILE_NOT_FOUND_CODE)
                setLastError(ERROR_ACCESS_DENIED_CODE);
            return kNoHandle;
        }
        if (regularFileOnly(fd) < 0)
            return kNoHandle;
        // Reads of a regular file never block; later reads need no flag.
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        return fd;
    }

    Handle openForAppending(const boost::filesystem::path& path) override { return openAppending(path, 0); }

    Handle createForAppending(const boost::filesystem::path& path) override { return openAppending(path, O_EXCL); }

    bool close(Handle handle) override { return handle < 0 || ::close(handle) == 0 || failed(); }

    std::int64_t append(Handle handle, const char* data, std::size_t size) override
    {
        ssize_t written;
        do
            written = ::write(handle, data, size);
        while (written < 0 && errno == EINTR);
        if (written < 0) {
            failed();
            return -1;
        }
        return written;
    }

    std::int64_t readAt(Handle handle, std::uint64_t offset, char* data, std::size_t size) override
    {
        if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
            setLastError(ERROR_INVALID_PARAMETER_CODE);
            return -1;
        }
        ssize_t got;
        do
            got = ::pread(handle, data, size, static_cast<off_t>(offset));
        while (got < 0 && errno == EINTR);
        if (got < 0) {
            failed();
            return -1;
        }
        return got;
    }

private:
    static Handle openAppending(const boost::filesystem::path& path, int extra)
    {
        return openAt(path, O_RDWR | O_CREAT | O_APPEND | O_NOCTTY | extra, 0666);
    }
};

} // namespace

Files& Files::native() { return immortal<LinuxFiles>(); }

} // namespace Platform
} // namespace Tellan
