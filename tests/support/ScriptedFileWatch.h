#pragma once

#include "Platform/FileWatch.h"

#include <atomic>

namespace TestSupport {

// The native watch, except that a test may make every new watch fail, as
// when the user's watches are used up, and count the changes told.
class ScriptedFileWatch : public Tellan::Platform::FileWatch {
public:
    int open() override;
    bool watch(int handle, const boost::filesystem::path& path) override;
    Change wait(int handle) override;
    void wake(int handle) override;
    void close(int handle) override;

    std::atomic<bool> unavailable{false};
    // Waits that ended with Gone.
    std::atomic<int> changes{0};
};

} // namespace TestSupport
