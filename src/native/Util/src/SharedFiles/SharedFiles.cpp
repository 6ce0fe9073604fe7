#include "SharedFiles/SharedFiles.h"
#include "Platform/FileShare.h"
#include "Platform/Files.h"
#include "Platform/Platform.h"
#include "SharedFiles/FileInUse.h"

#include <QString>

#include <boost/filesystem/exception.hpp>

#include <string>

namespace fs = boost::filesystem;

namespace Tellan {
namespace SharedFiles {

namespace {

using Platform::Installed;

Platform::Files& files() { return Installed<Platform::Files>::get(); }
Platform::FileShare& share() { return Installed<Platform::FileShare>::get(); }

// The layer's error numbers, worded as the system words them.
class WindowsErrors final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "windows"; }
    std::string message(int code) const override
    {
        const char* text = Platform::errorMessageText(std::uint32_t(code));
        std::string message = text ? text : "error " + std::to_string(code);
        while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
            message.pop_back();
        return message;
    }
};

// A file held open elsewhere cannot be moved or deleted, as on Windows.
bool inUse(const fs::path& path) { return share().isInUse(path); }

// Moves without asking whether the old name is in use; the new name may
// not be.
bool moveFile(const fs::path& from, const fs::path& to)
{
    if (inUse(to)) {
        Platform::setLastError(Platform::ERROR_SHARING_VIOLATION_CODE);
        return false;
    }
    if (files().move(from, to))
        return true;
    if (Platform::getLastError() != Platform::ERROR_NOT_SAME_DEVICE_CODE)
        return false;
    // Another volume: move by copying, as a move allowed to copy does. The
    // source goes only once every byte has reached the target.
    return files().copy(from, to) && files().remove(from);
}

} // namespace

boost::system::error_code lastError()
{
    static const WindowsErrors* const category = new WindowsErrors();
    return boost::system::error_code(int(Platform::getLastError()), *category);
}

fs::path fromText(const QString& text) { return fs::path(text.toUtf8().toStdString()); }

bool createDirectories(const fs::path& path)
{
    if (path.empty())
        return false;
    const Platform::FileStamp there = files().statusOf(path, Platform::Files::Links::Follow);
    if (there.valid) {
        if (there.kind == Platform::FileStamp::Kind::Folder)
            return false;
        Platform::setLastError(Platform::ERROR_ALREADY_EXISTS_CODE);
        throw fs::filesystem_error("cannot create directory", path, lastError());
    }
    const fs::path parent = path.parent_path();
    if (!parent.empty() && parent != path)
        createDirectories(parent);
    if (files().makeFolder(path))
        return true;
    const boost::system::error_code error = lastError();
    // Made by someone else meanwhile.
    if (error.value() == Platform::ERROR_ALREADY_EXISTS_CODE
        && files().statusOf(path, Platform::Files::Links::Follow).kind == Platform::FileStamp::Kind::Folder)
        return false;
    throw fs::filesystem_error("cannot create directory", path, error);
}

bool exists(const fs::path& path) { return files().statusOf(path, Platform::Files::Links::Follow).valid; }

std::uint64_t fileSize(const fs::path& path)
{
    const Platform::FileStamp there = files().statusOf(path, Platform::Files::Links::Follow);
    return there.valid && there.kind != Platform::FileStamp::Kind::Folder ? there.size : std::uint64_t(-1);
}

void rename(const fs::path& oldPath, const fs::path& newPath)
{
    if (inUse(oldPath)) {
        Platform::setLastError(Platform::ERROR_SHARING_VIOLATION_CODE);
        return;
    }
    moveFile(oldPath, newPath);
}

bool renameHeld(const fs::path& oldPath, const fs::path& newPath, FileInUse& hold)
{
    const bool ours = hold.isAt(oldPath);
    if (!ours && inUse(oldPath)) {
        Platform::setLastError(Platform::ERROR_SHARING_VIOLATION_CODE);
        return false;
    }
    // The lock goes with the file to its new name, so no one can take it up
    // between the move and the release.
    const bool moved = moveFile(oldPath, newPath);
    if (moved && ours)
        hold.release();
    return moved;
}

bool remove(const fs::path& path)
{
    if (inUse(path)) {
        Platform::setLastError(Platform::ERROR_SHARING_VIOLATION_CODE);
        return false;
    }
    return files().remove(path);
}

bool removeAll(const fs::path& path) { return files().removeAll(path); }

bool removeHeld(const fs::path& path, FileInUse& hold)
{
    // Without a hold, whatever stands at the name is not known to be ours.
    if (!hold.held() || !hold.isAt(path)) {
        hold.release();
        return false;
    }
    // Our hold keeps every other holder out, so the file is removed before
    // anyone else can take it up; only then does the hold go.
    const bool removed = files().remove(path);
    hold.release();
    return removed;
}

Platform::Removal removeIfUnchanged(const fs::path& path, FileInUse& hold)
{
    return hold.removeIfUnchanged(path, QUIET_PERIOD);
}

Platform::Removal removeIfUnchanged(const fs::path& path, const Platform::FileStamp& stamp)
{
    return share().removeIfUnchanged(path, stamp, -1, QUIET_PERIOD);
}

Platform::FileStamp stampOf(const fs::path& path) { return files().statusOf(path, Platform::Files::Links::Stop); }

const char* stillWritten(const fs::path& path)
{
    switch (share().writersOf(path)) {
    case Platform::Writers::None: return nullptr;
    case Platform::Writers::Open: return "openForWriting";
    case Platform::Writers::Unknown: break;
    }
    return share().quietFor(path, QUIET_PERIOD) ? nullptr : "notQuiet";
}

const char* keptBecause(Platform::Removal removal)
{
    switch (removal) {
    case Platform::Removal::Removed: return nullptr;
    case Platform::Removal::Missing: return "missing";
    case Platform::Removal::Replaced: return "replaced";
    case Platform::Removal::Changed: return "changed";
    case Platform::Removal::BeingWritten: return "openForWriting";
    case Platform::Removal::NotQuiet: return "notQuiet";
    case Platform::Removal::InUse: return "inUse";
    case Platform::Removal::Failed: break;
    }
    return "failed";
}

} // namespace SharedFiles
} // namespace Tellan
