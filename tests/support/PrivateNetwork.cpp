/*
 * Gives a root process network and mount namespaces of its own, with only loopback up, and
 * bind-mounts files over paths inside them. enterPrivateNetwork takes the steps in order and
 * returns the text of the first that fails. mountOver writes the replacement to a temporary file,
 * binds it over the path and unlinks the temporary name, which the mount does not need.
 */
#include "PrivateNetwork.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace TestSupport {

namespace {

bool bringLoopbackUp()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request = {};
    std::strcpy(request.ifr_name, "lo");
    // The current flags are read first so that setting IFF_UP and IFF_RUNNING keeps the others.
    bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP | IFF_RUNNING;
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    if (fd >= 0)
        ::close(fd);
    return up;
}

} // namespace

std::string enterPrivateNetwork(const std::string& hosts)
{
    if (::geteuid() != 0)
        return "needs root for a network and mount namespace of its own";
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
        return std::string("cannot make a network and mount namespace: ") + std::strerror(errno);
    // Makes every mount recursively private, so later bind mounts stay inside this namespace and
    // do not reach the host.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("cannot make the mounts private: ") + std::strerror(errno);
    if (!bringLoopbackUp())
        return "cannot bring up the loopback interface";
    return mountOver("/etc/hosts", hosts);
}

std::string mountOver(const std::string& path, const std::string& replacement)
{
    const char* folder = std::getenv("TMPDIR");
    std::string file = std::string(folder && *folder ? folder : "/tmp") + "/zorvik-mount-XXXXXX";
    const int fd = ::mkstemp(file.data());
    if (fd < 0)
        return "cannot make a file to put over " + path;
    const bool written = ::write(fd, replacement.data(), replacement.size()) == ssize_t(replacement.size());
    ::fchmod(fd, 0644);
    ::close(fd);
    // The mount is tried only when the whole replacement was written.
    const bool mounted = written && ::mount(file.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) == 0;
    ::unlink(file.c_str());
    return mounted ? "" : "cannot put a file of its own over " + path;
}

} // namespace TestSupport
