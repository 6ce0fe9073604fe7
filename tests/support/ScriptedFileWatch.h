#pragma once

#include "Platform/FileWatch.h"

#include <atomic>
#include <functional>

namespace TestSupport {

// The native watch, except that a test may make every new watch fail, as
// when the user's watches are used up, or every arming of one, count the
// changes told, and act before each wake, on the waking thread.
class ScriptedFileWatch : public Tellan::Platform::FileWatch {
public:
    int open() override;
    bool watch(int handle, const boost::filesystem::path& path) override;
    Change wait(int handle) override;
    void wake(int handle) override;
    void close(int handle) override;

    std::atomic<bool> unavailable{false};
    // Every watch() fails, as when the kernel refuses the folder.
    std::atomic<bool> unarmable{false};
    // Waits that ended with Gone.
    std::atomic<int> changes{0};

    // Set before the watch is used.
    std::function<void()> beforeWake;
};

} // namespace TestSupport
