/*
 * Holds a lock file locked and can listen on a Unix socket whose path it writes into that file, so
 * a test can play an instance already running. The constructor and write() both push the file's
 * times back to longAgo, and touched() reports whether anything has moved the modification time
 * since. The destructor stops listening before it lets go of the lock.
 */
#include "LockHolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace TestSupport {

namespace {

// A modification time in seconds since the epoch, far before any current time, so that any later
// touch moves the time away from it.
constexpr time_t longAgo = 1000000;

} // namespace

LockHolder::LockHolder(const QString& lockFile) : file_(lockFile)
{
    QDir().mkpath(QFileInfo(lockFile).path());
    if (!file_.open(QIODevice::ReadWrite) || !file_.lock(QtLP_Private::QtLockedFile::WriteLock, false))
        return;
    const timespec times[2] = {{longAgo, 0}, {longAgo, 0}};
    ::futimens(static_cast<int>(file_.handle()), times);
}

LockHolder::~LockHolder()
{
    stopListening();
    release();
}

void LockHolder::release() { file_.close(); }

void LockHolder::write(const QByteArray& text)
{
    const int fd = static_cast<int>(file_.handle());
    // Truncating first keeps a shorter text from leaving the tail of an older one, and pwrite puts
    // the text at offset 0 whatever the file position is.
    if (fd < 0 || ::ftruncate(fd, 0) != 0 || ::pwrite(fd, text.constData(), size_t(text.size()), 0) != text.size())
        return;
    // Writing moves the modification time, so it is put back; otherwise touched() would take this
    // write for a start's touch.
    const timespec times[2] = {{longAgo, 0}, {longAgo, 0}};
    ::futimens(fd, times);
}

bool LockHolder::listen(const QString& socket)
{
    stopListening();
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(socket);
    // The address is zeroed and sun_path needs room for a terminating zero, so a name filling all
    // of sun_path is refused.
    if (size_t(name.size()) >= sizeof(address.sun_path))
        return false;
    std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
    ::unlink(name.constData());
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(listener_, 16) != 0)
        return false;
    socket_ = socket;
    write(name + '\n');
    return true;
}

int LockHolder::accept(int ms)
{
    pollfd waiting = {listener_, POLLIN, 0};
    if (listener_ < 0 || ::poll(&waiting, 1, ms) != 1)
        return -1;
    return ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
}

bool LockHolder::connectionWaits()
{
    pollfd waiting = {listener_, POLLIN, 0};
    return listener_ >= 0 && ::poll(&waiting, 1, 0) == 1;
}

void LockHolder::stopListening()
{
    if (listener_ < 0)
        return;
    ::close(listener_);
    listener_ = -1;
    QFile::remove(socket_);
}

bool LockHolder::touched() const
{
    struct stat info = {};
    // Goes by the path rather than the handle, so it still answers after release().
    return ::stat(QFile::encodeName(file_.fileName()).constData(), &info) == 0 && info.st_mtim.tv_sec != longAgo;
}

} // namespace TestSupport
