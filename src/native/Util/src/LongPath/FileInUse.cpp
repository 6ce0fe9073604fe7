/*
 * Wraps a hold taken through the installed FileShare platform: the handle it returns (-1 when
 * there is none) and a stamp of the file taken when the hold was tried. A move passes the handle
 * on and leaves -1 in the source, so only one object ever releases a given hold.
 */
#include "LongPath/FileInUse.h"

#include "Platform/FileShare.h"
#include "Platform/Files.h"
#include "Platform/Platform.h"

#include <utility>

namespace Tellan {

using Platform::FileShare;
using Platform::Installed;

FileInUse::FileInUse(const boost::filesystem::path& path) : handle_(Installed<FileShare>::get().holdInUse(path))
{
    FileShare& share = Installed<FileShare>::get();
    // Without a hold, the stamp comes from the path's status instead, so a failed hold still
    // records what stood at the path.
    stamp_ = held() ? share.stampOfHeld(handle_)
                    : Installed<Platform::Files>::get().statusOf(path, Platform::Files::Links::Stop);
}

FileInUse::~FileInUse() { release(); }

FileInUse::FileInUse(FileInUse&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), stamp_(std::exchange(other.stamp_, Platform::FileStamp()))
{
}

FileInUse& FileInUse::operator=(FileInUse&& other) noexcept
{
    if (this != &other) {
        release();
        handle_ = std::exchange(other.handle_, -1);
        stamp_ = std::exchange(other.stamp_, Platform::FileStamp());
    }
    return *this;
}

void FileInUse::release()
{
    // The handle becomes -1 before the platform call, so a second release does nothing.
    if (handle_ >= 0)
        Installed<FileShare>::get().releaseInUse(std::exchange(handle_, -1));
}

bool FileInUse::isAt(const boost::filesystem::path& path) const
{
    return held() && Installed<FileShare>::get().isHeldAt(handle_, path);
}

bool FileInUse::truncate(std::uint64_t size)
{
    return held() && Installed<FileShare>::get().truncateHeld(handle_, size);
}

} // namespace Tellan
