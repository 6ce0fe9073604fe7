/*
 * Passes each file-sharing call to the native facility, with test hooks around some. beforeHold
 * runs before a hold is taken, afterRelease after a valid handle is released, and afterStep after
 * each successful move, open for removal and unlink. Once stopped is set, those three steps fail
 * with a general-failure error and never reach the native facility. Marked paths are kept
 * normalised in a set under mutex_ and count as in use before the native check.
 */
#include "ScriptedFileShare.h"

#include "LongPath/LongPath.h"
#include "Platform/Platform.h"

namespace TestSupport {

using Tellan::Platform::FileShare;
using Tellan::Platform::FileStamp;
using Tellan::Platform::Writers;

int ScriptedFileShare::holdInUse(const boost::filesystem::path& path)
{
    if (beforeHold)
        beforeHold(path);
    return FileShare::native().holdInUse(path);
}

void ScriptedFileShare::releaseInUse(int handle)
{
    FileShare::native().releaseInUse(handle);
    // The hook runs only for a valid handle, so releasing -1 does not act as another process
    // would.
    if (afterRelease && handle >= 0)
        afterRelease();
}

bool ScriptedFileShare::isHeldAt(int handle, const boost::filesystem::path& path)
{
    ++heldAtLooks;
    return FileShare::native().isHeldAt(handle, path);
}

bool ScriptedFileShare::truncateHeld(int handle, std::uint64_t size)
{
    return FileShare::native().truncateHeld(handle, size);
}

bool ScriptedFileShare::isInUse(const boost::filesystem::path& path)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Normalising both here and in markInUse lets differently spelled paths match: a mark on
        // "dir/../f" answers a look at "f".
        if (inUse_.count(path.lexically_normal().string()))
            return true;
    }
    return FileShare::native().isInUse(path);
}

Writers ScriptedFileShare::writersOf(const boost::filesystem::path& path)
{
    return writersUnknown ? Writers::Unknown : FileShare::native().writersOf(path);
}

FileStamp ScriptedFileShare::stampOfHeld(int handle) { return FileShare::native().stampOfHeld(handle); }

bool ScriptedFileShare::moveNoReplace(const boost::filesystem::path& from, const boost::filesystem::path& to)
{
    if (stopped)
        return refused();
    if (!FileShare::native().moveNoReplace(from, to))
        return false;
    // A target name from which nameBeforeAside recovers a name means the file went aside and is
    // told at its new place; otherwise it came back from aside and is told at the aside name it
    // left.
    const bool aside = !Tellan::LongPath::nameBeforeAside(to.filename().string()).empty();
    told(aside ? Step::MoveAside : Step::MoveFromAside, aside ? to : from);
    return true;
}

int ScriptedFileShare::openForRemoval(const boost::filesystem::path& path, Writers& writers)
{
    if (stopped) {
        refused();
        return -1;
    }
    const int handle = FileShare::native().openForRemoval(path, writers);
    // Overwrites whatever the native call gave, even when it opened nothing.
    if (writersUnknown)
        writers = Writers::Unknown;
    if (handle >= 0)
        told(Step::Open, path);
    return handle;
}

bool ScriptedFileShare::isHeldByAnother(int handle) { return FileShare::native().isHeldByAnother(handle); }

bool ScriptedFileShare::unlink(const boost::filesystem::path& path)
{
    if (stopped)
        return refused();
    if (!FileShare::native().unlink(path))
        return false;
    told(Step::Unlink, path);
    return true;
}

void ScriptedFileShare::markInUse(const boost::filesystem::path& path)
{
    std::lock_guard<std::mutex> lock(mutex_);
    inUse_.insert(path.lexically_normal().string());
}

void ScriptedFileShare::clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    inUse_.clear();
}

bool ScriptedFileShare::refused()
{
    // Sets the last error so that callers reading it after a refused step see a general failure.
    Tellan::Platform::setLastError(Tellan::Platform::ERROR_GEN_FAILURE_CODE);
    return false;
}

void ScriptedFileShare::told(Step step, const boost::filesystem::path& path)
{
    if (afterStep)
        afterStep(step, path);
}

} // namespace TestSupport
