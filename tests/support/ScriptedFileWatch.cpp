/*
 * Forwards each file-watch call to the native facility, unless a test flag makes open or watch
 * fail with a last error set. wait counts the waits that end with Gone, and wake runs beforeWake
 * first.
 */
#include "ScriptedFileWatch.h"

#include "Platform/Platform.h"

namespace TestSupport {

using Tellan::Platform::FileWatch;

int ScriptedFileWatch::open()
{
    if (!unavailable)
        return FileWatch::native().open();
    // Fails without opening anything, as when no more watches can be had.
    Tellan::Platform::setLastError(Tellan::Platform::ERROR_TOO_MANY_OPEN_FILES_CODE);
    return -1;
}

bool ScriptedFileWatch::watch(int handle, const boost::filesystem::path& path)
{
    if (unarmable) {
        Tellan::Platform::setLastError(Tellan::Platform::ERROR_ACCESS_DENIED_CODE);
        return false;
    }
    return FileWatch::native().watch(handle, path);
}

FileWatch::Change ScriptedFileWatch::wait(int handle)
{
    const Change change = FileWatch::native().wait(handle);
    // Only Gone is counted; other changes pass uncounted.
    if (change == Change::Gone)
        ++changes;
    return change;
}

void ScriptedFileWatch::wake(int handle)
{
    if (beforeWake)
        beforeWake();
    FileWatch::native().wake(handle);
}

void ScriptedFileWatch::close(int handle) { FileWatch::native().close(handle); }

} // namespace TestSupport
