/*
 * Adds a cross-process lock to QFile by calling the installed FileLock on the file's handle, and
 * records the held mode in lockMode_ so that asking again for the same mode, or unlocking when
 * nothing is held, makes no platform call. Opening refuses Truncate, and close and the destructor
 * both release the lock while the file is still open.
 */
#include "SingleApplication/QtLockedFile.h"

#include "Platform/FileLock.h"

namespace QtLP_Private {

using namespace Tellan::Platform;

namespace {

// Truncating a file that another process holds locked would change its
// content under that process.
bool refusesTruncate(QIODevice::OpenMode mode)
{
    if (!(mode & QIODevice::Truncate))
        return false;
    qWarning("QtLockedFile::open(): Truncate mode not allowed.");
    return true;
}

} // namespace

QtLockedFile::QtLockedFile() : lockMode_(NoLock) {}

QtLockedFile::QtLockedFile(const QString& name) : QFile(name), lockMode_(NoLock) {}

QtLockedFile::~QtLockedFile()
{
    if (isOpen())
        unlock();
}

bool QtLockedFile::open(OpenMode mode) { return !refusesTruncate(mode) && QFile::open(mode); }

bool QtLockedFile::open(int handle, OpenMode mode)
{
    return !refusesTruncate(mode) && QFile::open(handle, mode, QFileDevice::AutoCloseHandle);
}

void QtLockedFile::close()
{
    if (isOpen())
        unlock();
    QFile::close();
}

bool QtLockedFile::lock(LockMode mode, bool block)
{
    // Asking for NoLock is the same as unlock(), so on a closed file it returns false.
    if (mode == NoLock)
        return unlock();
    if (!isOpen())
        return false;
    // Only a request for a different mode reaches lockFileEx.
    if (mode == lockMode_)
        return true;
    // A ReadLock passes no exclusive flag, so the lock is shared.
    std::uint32_t flags = mode == WriteLock ? std::uint32_t(LOCKFILE_EXCLUSIVE_LOCK) : 0u;
    if (!block)
        flags |= LOCKFILE_FAIL_IMMEDIATELY;
    if (!Installed<FileLock>::get().lockFileEx(handle(), flags))
        return false;
    // The recorded mode changes only after the platform call succeeds, so a failed attempt keeps
    // the previous mode.
    lockMode_ = mode;
    return true;
}

bool QtLockedFile::unlock()
{
    if (!isOpen())
        return false;
    if (lockMode_ == NoLock)
        return true;
    if (!Installed<FileLock>::get().unlockFileEx(handle()))
        return false;
    lockMode_ = NoLock;
    return true;
}

bool QtLockedFile::isLocked() const { return lockMode_ != NoLock; }

QtLockedFile::LockMode QtLockedFile::lockMode() const { return lockMode_; }

} // namespace QtLP_Private
