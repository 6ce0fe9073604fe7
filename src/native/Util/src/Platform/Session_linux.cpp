#include "Platform/Session.h"
#include "Platform/PathAt_linux.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace Tellan {
namespace Platform {

namespace {

// /proc/<pid>/sessionid holds the audit session, 4294967295 when the process
// belongs to none.
bool readSessionId(std::uint32_t processId, std::uint32_t* sessionId)
{
    std::ifstream in("/proc/" + std::to_string(processId) + "/sessionid");
    unsigned long long value = 0;
    if (!(in >> value) || value >= 0xFFFFFFFFull) {
        setLastError(ERROR_INVALID_PARAMETER_CODE);
        return false;
    }
    *sessionId = static_cast<std::uint32_t>(value);
    setLastError(ERROR_SUCCESS_CODE);
    return true;
}

// A folder (not a link to one) of ours that others cannot enter and that we
// can use.
bool isPrivateFolderOfUser(const struct stat& info)
{
    return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0
           && (info.st_mode & 0700) == 0700;
}

// Entries of other users in our folder (planted while it was open to them)
// are removed: a lock file or socket of theirs would take the channel.
bool removeEntriesOfOthers(int folder)
{
    const int listing = ::dup(folder);
    DIR* entries = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (!entries) {
        if (listing >= 0)
            ::close(listing);
        return false;
    }
    bool clean = true;
    while (const dirent* entry = ::readdir(entries)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        struct stat info;
        if (::fstatat(folder, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
            continue; // gone meanwhile
        if (info.st_uid == ::geteuid())
            continue;
        if (::unlinkat(folder, entry->d_name, S_ISDIR(info.st_mode) ? AT_REMOVEDIR : 0) != 0)
            clean = false;
    }
    ::closedir(entries);
    return clean;
}

std::string environment(const char* name)
{
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

constexpr mode_t OWNER_READ_WRITE = S_IRUSR | S_IWUSR;

bool isLockFileOfUser(const struct stat& info) { return S_ISREG(info.st_mode) && info.st_uid == ::geteuid(); }

// Opens what stands at the name, making a file of ours alone when nothing
// does; a link is not followed. errno says why it failed.
int openOrMake(const PathAt& at)
{
    int fd;
    do
        fd = ::openat(at.folder(), at.name(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, OWNER_READ_WRITE);
    while (fd < 0 && errno == EINTR);
    return fd;
}

class LinuxSession final : public Session {
public:
    std::uint32_t getCurrentProcessId() override { return static_cast<std::uint32_t>(::getpid()); }

    ProcessIdToSessionIdFunction lookUpProcessIdToSessionId() override
    {
        std::uint32_t id = 0;
        if (!readSessionId(getCurrentProcessId(), &id))
            return {};
        return &readSessionId;
    }

    bool getPrivateTempPath(std::string* folder) override
    {
        // The session's runtime folder, when it is ours alone and short enough.
        const std::string runtime = environment("XDG_RUNTIME_DIR");
        // A link is not the folder: whoever owns it can point it elsewhere.
        struct stat info;
        if (!runtime.empty() && runtime[0] == '/' && runtime.size() <= PRIVATE_TEMP_PATH_MAX
            && ::lstat(runtime.c_str(), &info) == 0 && isPrivateFolderOfUser(info)) {
            *folder = runtime;
            setLastError(ERROR_SUCCESS_CODE);
            return true;
        }

        // Otherwise a folder of our own under the temporary folder. Its name is
        // known to everyone: one that another user made first is refused.
        std::string base = environment("TMPDIR");
        while (base.size() > 1 && base.back() == '/')
            base.pop_back();
        const std::string name = "/runtime-" + std::to_string(::geteuid());
        if (base.empty() || base[0] != '/' || base.size() + name.size() > PRIVATE_TEMP_PATH_MAX)
            base = "/tmp";
        const std::string path = base + name;
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
            setLastError(ERROR_ACCESS_DENIED_CODE);
            return false;
        }
        const int descriptor = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const bool usable = descriptor >= 0 && ::fstat(descriptor, &info) == 0 && info.st_uid == ::geteuid()
                            && ((info.st_mode & 0777) == 0700 || ::fchmod(descriptor, 0700) == 0)
                            && removeEntriesOfOthers(descriptor);
        if (descriptor >= 0)
            ::close(descriptor);
        if (!usable) {
            setLastError(ERROR_ACCESS_DENIED_CODE);
            return false;
        }
        *folder = path;
        setLastError(ERROR_SUCCESS_CODE);
        return true;
    }

    int openLockFile(const boost::filesystem::path& path) override
    {
        const PathAt at(path);
        if (!at.ok()) {
            setLastError(ERROR_PATH_NOT_FOUND_CODE);
            return -1;
        }
        int fd = openOrMake(at);
        struct stat info = {};
        // A file of ours that was closed to us: we may open it up again.
        if (fd < 0 && errno == EACCES && ::fstatat(at.folder(), at.name(), &info, AT_SYMLINK_NOFOLLOW) == 0
            && isLockFileOfUser(info) && ::fchmodat(at.folder(), at.name(), OWNER_READ_WRITE, 0) == 0)
            fd = openOrMake(at);
        if (fd < 0) {
            // Windows tells a missing folder from a missing file; a link or a
            // folder at the name is in the way like a file we may not open.
            const int error = errno;
            setLastError(error == ENOENT                                       ? ERROR_PATH_NOT_FOUND_CODE
                         : error == ELOOP || error == EISDIR || error == ENXIO ? ERROR_ACCESS_DENIED_CODE
                                                                               : errorFromErrno(error));
            return -1;
        }
        if (::fstat(fd, &info) != 0 || !isLockFileOfUser(info)
            || ((info.st_mode & 07777) != OWNER_READ_WRITE && ::fchmod(fd, OWNER_READ_WRITE) != 0)) {
            ::close(fd);
            setLastError(ERROR_ACCESS_DENIED_CODE);
            return -1;
        }
        setLastError(ERROR_SUCCESS_CODE);
        return fd;
    }

    bool isLockFileAt(int handle, const boost::filesystem::path& path) override
    {
        struct stat held = {};
        struct stat there = {};
        const PathAt at(path);
        if (::fstat(handle, &held) != 0 || !at.ok()
            || ::fstatat(at.folder(), at.name(), &there, AT_SYMLINK_NOFOLLOW) != 0 || held.st_dev != there.st_dev
            || held.st_ino != there.st_ino || held.st_nlink == 0) {
            setLastError(ERROR_FILE_NOT_FOUND_CODE);
            return false;
        }
        if ((held.st_mode & 07777) != OWNER_READ_WRITE)
            ::fchmod(handle, OWNER_READ_WRITE);
        setLastError(ERROR_SUCCESS_CODE);
        return true;
    }

    int listenLocal(const std::string& path) override
    {
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        if (path.empty() || path.size() >= sizeof(address.sun_path)) {
            setLastError(ERROR_FILENAME_EXCED_RANGE_CODE);
            return -1;
        }
        std::memcpy(address.sun_path, path.data(), path.size());
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        // The socket's own mode is the file's at bind (less the umask): no
        // one else may connect from the first moment on.
        const bool listening = fd >= 0 && ::fchmod(fd, OWNER_READ_WRITE) == 0
                               && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0
                               && ::chmod(path.c_str(), S_ISVTX | OWNER_READ_WRITE) == 0
                               && ::listen(fd, SOMAXCONN) == 0;
        if (!listening) {
            const int error = errno;
            if (fd >= 0)
                ::close(fd);
            setLastError(errorFromErrno(error));
            return -1;
        }
        setLastError(ERROR_SUCCESS_CODE);
        return fd;
    }

    int acceptLocal(int listener) override
    {
        for (;;) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd >= 0) {
                setLastError(ERROR_SUCCESS_CODE);
                return fd;
            }
            switch (errno) {
            case EINTR:
            case ECONNABORTED: continue; // that one gave up; the next may wait
            case EAGAIN: setLastError(WSAEWOULDBLOCK_CODE); return -1;
            case EMFILE:
            case ENFILE:
            case ENOBUFS:
            case ENOMEM: setLastError(ERROR_TOO_MANY_OPEN_FILES_CODE); return -1;
            default: setLastError(errorFromErrno(errno)); return -1;
            }
        }
    }

    void closeLocal(int handle) override
    {
        if (handle >= 0)
            ::close(handle);
    }

    bool isPeerOfCurrentUser(int descriptor) override
    {
        struct ucred credentials = {};
        socklen_t size = sizeof(credentials);
        if (::getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
            setLastError(ERROR_INVALID_HANDLE_CODE);
            return false;
        }
        setLastError(ERROR_SUCCESS_CODE);
        return credentials.uid == ::geteuid();
    }
};

} // namespace

Session& Session::native() { return immortal<LinuxSession>(); }

} // namespace Platform
} // namespace Tellan
