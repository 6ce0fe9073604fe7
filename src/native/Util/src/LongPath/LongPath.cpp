#include "LongPath/LongPath.h"
#include "LongPath/FileInUse.h"
#include "Platform/FileShare.h"
#include "Platform/Files.h"
#include "Platform/Platform.h"

#include <QCoreApplication>
#include <QString>

#include <boost/filesystem/exception.hpp>

#include <atomic>
#include <string>

namespace fs = boost::filesystem;

namespace Tellan {
namespace LongPath {

const char* const LONG_PATH_PREFIX = "\\\\?\\";

namespace {

using Platform::Installed;

Platform::Files& files() { return Installed<Platform::Files>::get(); }
Platform::FileShare& share() { return Installed<Platform::FileShare>::get(); }

// The limit counts UTF-16 units, as Windows does.
std::size_t wideLength(const fs::path& path)
{
    return static_cast<std::size_t>(QString::fromStdString(path.string()).size());
}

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

const char asidePrefix[] = ".zorvik-removing-";
// So that the name matches no pattern of a file to send, ".dmp" among them.
const char asideSuffix[] = ".aside";
// Before the own name, whole or shortened.
const char kWholeMark = '-';
const char kShortenedMark = '~';

// The longest name a folder takes, in bytes.
constexpr std::size_t kNameLimit = 255;

// `name` cut to at most `room` bytes: its beginning and its end, in whole
// UTF-8 characters, which keep what ties a name to its kind (a log's
// product name before, its stamp and a dump's ".dmp" after).
std::string shortened(const std::string& name, std::size_t room)
{
    const auto within = [&](std::string::size_type at) {
        return (static_cast<unsigned char>(name[at]) & 0xC0) == 0x80;
    };
    std::string::size_type head = room / 2;
    while (head > 0 && within(head))
        --head;
    std::string::size_type tail = name.size() - (room - head);
    while (tail < name.size() && within(tail))
        ++tail;
    return name.substr(0, head) + name.substr(tail);
}

// How many other names of its kind a kept file tries before it stays aside
// for the next pass.
constexpr int kNamesOfKindTried = 100;

// Moves a file from aside to the first free name of its kind; where it
// stands afterwards (still aside when none was free).
fs::path moveToNameOfKind(const fs::path& aside, const std::string& own, const NameOfKind& otherName)
{
    for (int n = 1; n <= kNamesOfKindTried; ++n) {
        const fs::path other = aside.parent_path() / otherName(own, n);
        if (share().moveNoReplace(aside, other))
            return other;
        if (Platform::getLastError() != Platform::ERROR_ALREADY_EXISTS_CODE)
            break;
    }
    return aside;
}

// Its own name back when it is free, otherwise one of its kind: empty when
// the file is at its own name again, otherwise where it stands.
fs::path putBack(const fs::path& aside, const fs::path& path, const NameOfKind& otherName)
{
    if (share().moveNoReplace(aside, path))
        return fs::path();
    // Another process's pass came between the move aside and the mark, and
    // gave the file its name back.
    if (Platform::getLastError() == Platform::ERROR_FILE_NOT_FOUND_CODE)
        return fs::path();
    return moveToNameOfKind(aside, path.filename().string(), otherName);
}

// Past the process number and the count after the prefix of a name aside:
// digits, a dash, digits. npos for a name of another shape.
std::string::size_type pastNumbers(const std::string& name)
{
    const std::string prefix = asidePrefix;
    if (name.compare(0, prefix.size(), prefix) != 0)
        return std::string::npos;
    std::string::size_type at = prefix.size();
    for (int number = 0; number < 2; ++number) {
        if (number > 0 && (at >= name.size() || name[at++] != '-'))
            return std::string::npos;
        const std::string::size_type digits = at;
        while (at < name.size() && name[at] >= '0' && name[at] <= '9')
            ++at;
        if (at == digits)
            return std::string::npos;
    }
    return at;
}

RemovalResult removeAside(const fs::path& path, const Platform::FileStamp& expected, FileInUse* hold,
                          const Platform::FileStamp& previousPass, const NameOfKind& otherName)
{
    Platform::FileShare& s = share();
    RemovalFacts facts;
    facts.expected = expected;
    facts.previousPass = previousPass;
    facts.atName = stampOf(path);
    facts.current = facts.atName;
    const std::uint32_t lookedAt = Platform::getLastError();
    facts.notLookedAt = !facts.atName.valid && lookedAt != Platform::ERROR_FILE_NOT_FOUND_CODE
                        && lookedAt != Platform::ERROR_PATH_NOT_FOUND_CODE;
    // Not even moved aside when the answer is known at its name: every move
    // sets the change time by which a file whose writers cannot be told is
    // judged in the next pass. Our own hold would count as someone else
    // holding it and as a writer, so with one that is asked once aside.
    if (facts.atName.valid && (hold == nullptr || !hold->held())) {
        facts.heldByAnother = s.isInUse(path);
        facts.writers = s.writersOf(path);
    }
    const Removal atName = removalOf(facts);
    if (atName != Removal::Removed) {
        if (hold != nullptr)
            hold->release();
        return {atName, fs::path()};
    }

    // Whatever stands at the name now is what moves: judged once moved, a
    // file put there after the look above is given its name back.
    const fs::path aside = path.parent_path() / asideName(path.filename().string());
    if (!s.moveNoReplace(path, aside)) {
        if (hold != nullptr)
            hold->release();
        return {Removal::Failed, fs::path()};
    }
    // Out of every pass's sight now: the hold can go, so that its own
    // description does not count as a writer.
    if (hold != nullptr)
        hold->release();
    Platform::Writers writers = Platform::Writers::Unknown;
    const int handle = s.openForRemoval(aside, writers);
    facts.current = handle >= 0 ? s.stampOfHeld(handle) : Platform::FileStamp();
    facts.writers = writers;
    facts.heldByAnother = handle >= 0 && s.isHeldByAnother(handle);
    RemovalResult result{removalOf(facts), fs::path()};
    // While the handle is open no writer can open the file, so it goes
    // exactly as judged.
    if (result.removal == Removal::Removed && !s.unlink(aside))
        result.removal = Removal::Failed;
    // Given back while the handle still marks it, so that no pass of
    // another process moves it meanwhile.
    if (result.removal != Removal::Removed)
        result.movedTo = putBack(aside, path, otherName);
    s.releaseInUse(handle);
    return result;
}

} // namespace

boost::system::error_code lastError()
{
    static const WindowsErrors* const category = new WindowsErrors();
    return boost::system::error_code(int(Platform::getLastError()), *category);
}

fs::path fromText(const QString& text) { return fs::path(text.toUtf8().toStdString()); }

fs::path toLongPath(const fs::path& path)
{
    if (wideLength(path) < LONG_PATH_LIMIT)
        return path;
    const std::string narrow = path.string();
    if (narrow.find(LONG_PATH_PREFIX) != std::string::npos)
        return path;
    return fs::path(LONG_PATH_PREFIX + narrow);
}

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

Platform::FileStamp stampOf(const fs::path& path) { return files().statusOf(path, Platform::Files::Links::Stop); }

std::string asideName(const std::string& name)
{
    static std::atomic<unsigned> counter{0};
    const std::string numbers =
        asidePrefix + std::to_string(QCoreApplication::applicationPid()) + "-" + std::to_string(++counter);
    const std::size_t room = kNameLimit - numbers.size() - 1 - (sizeof asideSuffix - 1);
    if (name.size() <= room)
        return numbers + kWholeMark + name + asideSuffix;
    return numbers + kShortenedMark + shortened(name, room) + asideSuffix;
}

std::string nameBeforeAside(const std::string& aside, bool* isShortened)
{
    const std::string suffix = asideSuffix;
    const std::string::size_type at = pastNumbers(aside);
    if (at == std::string::npos || aside.size() <= at + 1 + suffix.size()
        || (aside[at] != kWholeMark && aside[at] != kShortenedMark)
        || aside.compare(aside.size() - suffix.size(), suffix.size(), suffix) != 0)
        return std::string();
    if (isShortened != nullptr)
        *isShortened = aside[at] == kShortenedMark;
    return aside.substr(at + 1, aside.size() - suffix.size() - at - 1);
}

bool isNamelessAside(const std::string& name) { return pastNumbers(name) == name.size(); }

Restored restoreLeftAside(const fs::path& aside, const NameOfKind& otherName, const char* namelessExtension)
{
    const std::string name = aside.filename().string();
    bool isShortened = false;
    std::string own = nameBeforeAside(name, &isShortened);
    if (own.empty() && namelessExtension != nullptr && isNamelessAside(name))
        own = name.substr(1) + namelessExtension;
    Restored restored;
    if (own.empty())
        return restored;
    const fs::path folder = aside.parent_path();
    restored.own = folder / own;
    // A removal under way in another process marks the file it judges.
    if (share().isInUse(aside))
        return restored;
    // Only the beginning and the end of the own name are known: not it, but
    // a name of its kind.
    if (isShortened) {
        const fs::path other = moveToNameOfKind(aside, own, otherName);
        if (other != aside)
            restored.now = other;
        return restored;
    }
    // A move made of a link and an unlink, ended between the two, left one
    // file under both names. The own name goes, not the name aside: a
    // removal still under way then finds its move failed and leaves the
    // file aside, where the next pass gives it its name back.
    if (stampOf(restored.own).sameFile(stampOf(aside))) {
        share().unlink(restored.own);
        return restored;
    }
    if (share().moveNoReplace(aside, restored.own)) {
        restored.now = restored.own;
        return restored;
    }
    const fs::path other = moveToNameOfKind(aside, own, otherName);
    if (other != aside)
        restored.now = other;
    return restored;
}

RemovalResult removeIfUnchanged(const fs::path& path, FileInUse& hold, const Platform::FileStamp& previousPass,
                                const NameOfKind& otherName)
{
    return removeAside(path, hold.stamp(), &hold, previousPass, otherName);
}

RemovalResult removeIfUnchanged(const fs::path& path, const Platform::FileStamp& stamp,
                                const Platform::FileStamp& previousPass, const NameOfKind& otherName)
{
    return removeAside(path, stamp, nullptr, previousPass, otherName);
}

} // namespace LongPath
} // namespace Tellan
