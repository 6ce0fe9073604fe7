/*
 * Forwards each file operation to the native facility, except where a test flag or budget changes
 * it. Moves can fail as if across volumes, copies can stop half way and take their target away,
 * appends draw on the room budget, and making a new file runs beforeCreate first. Flags, counters
 * and room are atomics that tests may set between calls.
 */
#include "ScriptedFiles.h"

#include "Platform/Platform.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>

namespace TestSupport {

using Tellan::Platform::FileStamp;
using Tellan::Platform::Files;

FileStamp ScriptedFiles::statusOf(const boost::filesystem::path& path, Links links)
{
    return Files::native().statusOf(path, links);
}

bool ScriptedFiles::makeFolder(const boost::filesystem::path& path) { return Files::native().makeFolder(path); }

bool ScriptedFiles::move(const boost::filesystem::path& from, const boost::filesystem::path& to)
{
    if (!everyMoveCrossesVolumes)
        return Files::native().move(from, to);
    Tellan::Platform::setLastError(Tellan::Platform::ERROR_NOT_SAME_DEVICE_CODE);
    return false;
}

bool ScriptedFiles::copy(const boost::filesystem::path& from, const boost::filesystem::path& to)
{
    if (!copiesFailHalfWay)
        return Files::native().copy(from, to);
    // Half of the bytes reach the target; then the write fails, and the
    // copy takes its target away again, as the native one does.
    std::ifstream in(from.native(), std::ios::binary);
    // Reads the whole source into memory.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    {
        // The inner scope closes the half-written target before remove() takes it away.
        std::ofstream out(to.native(), std::ios::binary | std::ios::trunc);
        // Integer division: a 7-byte source leaves 3 bytes written.
        out.write(bytes.data(), std::streamsize(bytes.size() / 2));
    }
    Files::native().remove(to);
    ++failedCopies;
    // Set after remove() so that remove's own error cannot replace the one reported.
    Tellan::Platform::setLastError(Tellan::Platform::ERROR_GEN_FAILURE_CODE);
    return false;
}

bool ScriptedFiles::remove(const boost::filesystem::path& path) { return Files::native().remove(path); }

bool ScriptedFiles::removeAll(const boost::filesystem::path& path) { return Files::native().removeAll(path); }

Files::Handle ScriptedFiles::openForReading(const boost::filesystem::path& path)
{
    return Files::native().openForReading(path);
}

Files::Handle ScriptedFiles::openForAppending(const boost::filesystem::path& path)
{
    return Files::native().openForAppending(path);
}

Files::Handle ScriptedFiles::createForAppending(const boost::filesystem::path& path)
{
    if (beforeCreate)
        beforeCreate(path);
    return Files::native().createForAppending(path);
}

bool ScriptedFiles::close(Handle handle) { return Files::native().close(handle); }

std::int64_t ScriptedFiles::append(Handle handle, const char* data, std::size_t size)
{
    // Counted whether or not the append succeeds.
    ++appends;
    const std::int64_t left = room.load();
    if (left < 0)
        return Files::native().append(handle, data, size);
    // With no room left, a non-empty append fails, while an empty one still reaches the native
    // call.
    if (left == 0 && size != 0) {
        Tellan::Platform::setLastError(Tellan::Platform::ERROR_GEN_FAILURE_CODE);
        return -1;
    }
    // For example, with room 10 an append of 25 bytes writes 10 and reports 10, and the next
    // append fails.
    const std::size_t fits = std::min<std::size_t>(size, static_cast<std::size_t>(left));
    const std::int64_t written = Files::native().append(handle, data, fits);
    // Only bytes actually written use up room, so a failed native append (-1) leaves it unchanged.
    if (written > 0)
        room -= written;
    return written;
}

std::int64_t ScriptedFiles::readAt(Handle handle, std::uint64_t offset, char* data, std::size_t size)
{
    return Files::native().readAt(handle, offset, data, size);
}

} // namespace TestSupport
