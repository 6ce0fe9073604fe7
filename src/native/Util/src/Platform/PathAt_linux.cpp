/*
 * Turns a path into a folder descriptor plus a name the *at system calls accept, so paths of
 * PATH_MAX or longer can still be reached. The constructor walks the parent folder piece by piece
 * with openat, each piece opened relative to the descriptor before it, which it then closes.
 * stampFrom and regularFileOnly serve the same callers once a file is reached.
 */
#include "Platform/PathAt_linux.h"
#include "Platform/Platform.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Tellan {
namespace Platform {

namespace {

// O_PATH gives a descriptor usable only as a lookup base; the open is retried when a signal
// interrupts it.
int openFolder(int at, const std::string& piece)
{
    int fd;
    do
        fd = ::openat(at, piece.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    return fd;
}

} // namespace

PathAt::PathAt(const boost::filesystem::path& path, bool ownFolder) : folder_(AT_FDCWD)
{
    const std::string& whole = path.native();
    if (!ownFolder && whole.size() < PATH_MAX) {
        name_ = whole;
        return;
    }
    const std::string::size_type slash = whole.find_last_of('/');
    if (slash == std::string::npos) {
        name_ = whole;
        return;
    }
    name_ = whole.substr(slash + 1);
    // A name directly under the root, such as "/a", gets "/" as its parent.
    const std::string parent = slash == 0 ? std::string("/") : whole.substr(0, slash);
    std::string::size_type at = 0;
    while (at < parent.size()) {
        std::string piece = parent.substr(at);
        std::string::size_type next = parent.size();
        if (piece.size() >= PATH_MAX) {
            // The cut is the last slash within the limit; the rest starts after it, relative to
            // the folder just opened.
            const std::string::size_type cut = piece.find_last_of('/', PATH_MAX - 1);
            if (cut == std::string::npos) {
                errno = ENAMETOOLONG;
                ok_ = false;
                break;
            }
            // A leading slash is a piece of its own: the root.
            piece = cut == 0 ? std::string("/") : piece.substr(0, cut);
            next = at + cut + 1;
        }
        const int fd = openFolder(folder_, piece);
        // Saved before close can change errno, so the caller sees why the open failed.
        const int error = errno;
        // The previous folder is closed only after the next piece has been opened relative to it.
        if (owned_)
            ::close(folder_);
        if (fd < 0) {
            folder_ = AT_FDCWD;
            owned_ = false;
            ok_ = false;
            errno = error;
            break;
        }
        folder_ = fd;
        owned_ = true;
        at = next;
    }
}

PathAt::~PathAt()
{
    if (owned_)
        ::close(folder_);
}

FileStamp stampFrom(const struct stat& info)
{
    // One second and 5 ns give 1000000005.
    const auto nanoseconds = [](const timespec& time) { return std::int64_t(time.tv_sec) * 1000000000 + time.tv_nsec; };
    FileStamp stamp;
    stamp.valid = true;
    stamp.kind = S_ISREG(info.st_mode)   ? FileStamp::Kind::Regular
                 : S_ISDIR(info.st_mode) ? FileStamp::Kind::Folder
                 : S_ISLNK(info.st_mode) ? FileStamp::Kind::SymbolicLink
                                         : FileStamp::Kind::Other;
    stamp.device = std::uint64_t(info.st_dev);
    stamp.inode = std::uint64_t(info.st_ino);
    stamp.size = std::uint64_t(info.st_size);
    stamp.modifiedNanoseconds = nanoseconds(info.st_mtim);
    stamp.changedNanoseconds = nanoseconds(info.st_ctim);
    return stamp;
}

// The descriptor is owned either way: after -1 the caller must not close it again.
int regularFileOnly(int fd)
{
    struct stat info = {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode))
        return fd;
    ::close(fd);
    setLastError(ERROR_ACCESS_DENIED_CODE);
    return -1;
}

} // namespace Platform
} // namespace Tellan
