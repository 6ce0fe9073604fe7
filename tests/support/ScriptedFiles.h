#pragma once

#include "Platform/Files.h"

#include <atomic>
#include <cstdint>
#include <functional>

namespace TestSupport {

// The native file operations, except that a test may make moves find the
// new name on another volume, make a copy fail once half of the bytes are
// written, and set the room a disk has left: an append that does not fit
// writes what fits and reports that much, one that finds no room fails, as
// on a full disk. Counts the appends, and may act before each new file is
// made, on the thread that makes it.
class ScriptedFiles : public Tellan::Platform::Files {
public:
    Tellan::Platform::FileStamp statusOf(const boost::filesystem::path& path, Links links) override;
    bool makeFolder(const boost::filesystem::path& path) override;
    bool move(const boost::filesystem::path& from, const boost::filesystem::path& to) override;
    bool copy(const boost::filesystem::path& from, const boost::filesystem::path& to) override;
    bool remove(const boost::filesystem::path& path) override;
    bool removeAll(const boost::filesystem::path& path) override;
    Handle openForReading(const boost::filesystem::path& path) override;
    Handle openForAppending(const boost::filesystem::path& path) override;
    Handle createForAppending(const boost::filesystem::path& path) override;
    bool close(Handle handle) override;
    std::int64_t append(Handle handle, const char* data, std::size_t size) override;
    std::int64_t readAt(Handle handle, std::uint64_t offset, char* data, std::size_t size) override;

    std::atomic<bool> everyMoveCrossesVolumes{false};
    std::atomic<bool> copiesFailHalfWay{false};
    // Copies that failed half way so far.
    std::atomic<int> failedCopies{0};
    // Bytes the disk still takes for appends; below zero, no limit.
    std::atomic<std::int64_t> room{-1};
    std::atomic<int> appends{0};
    // Called with the path; set before the facility is used.
    std::function<void(const boost::filesystem::path&)> beforeCreate;
};

} // namespace TestSupport
