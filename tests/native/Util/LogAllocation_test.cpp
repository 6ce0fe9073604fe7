// A log statement of the common kind allocates nothing once its thread has
// logged: the record keeps its text in place and the line is written into a
// string the thread keeps. This program counts what operator new hands out
// on the thread under test.
#include "Logger/LoggerBase.h"
#include "Logging/Log.h"
#include "ScriptedPlatform.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <new>
#include <string>

namespace {

thread_local bool counting = false;
thread_local std::size_t allocations = 0;

} // namespace

void* operator new(std::size_t size)
{
    if (counting)
        ++allocations;
    if (void* memory = std::malloc(size == 0 ? 1 : size))
        return memory;
    throw std::bad_alloc();
}

void operator delete(void* memory) noexcept { std::free(memory); }

void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace {

// Keeps what it needs of each line without allocating.
class TallySink : public Tellan::LoggerBase<std::mutex> {
public:
    int lines = 0;
    std::size_t bytes = 0;
    bool scrubbed = true;

protected:
    void attachLocked(std::stringstream&) override {}
    void closeLocked() override {}
    void writeLocked(const std::string& line) override
    {
        ++lines;
        bytes += line.size();
        scrubbed = scrubbed && line.find("jsmith") == std::string::npos;
    }
    void rotateLocked() override {}
};

// Counts the allocations of `work` on this thread.
template <class Work>
std::size_t allocationsOf(Work work)
{
    allocations = 0;
    counting = true;
    work();
    counting = false;
    return allocations;
}

} // namespace

TEST(LogAllocation, StatementsAllocateNothingOnceTheThreadHasLogged)
{
    TestSupport::ScriptedAccount account;
    account.userName = "jsmith";
    Tellan::Platform::ScopedInstall<Tellan::Platform::Account> install(&account);
    auto* sink = new TallySink();
    Tellan::Logging::instance().setLogger(sink);

    const QString path = QStringLiteral("/home/jsmith/.local/share/Zorvik Music/Logs/ZorvikMusic-v9.5.2.2478.log");
    const auto statements = [&path] {
        TLOG_EVENT(INFO, "OpsFileUploader", "uploadFinished", {"path", path}, {"httpStatus", 200u}, {"result", 0});
        TLOG_EVENT(WARNING, "VykReporter", "LogUploadFailed", {"file", "C:/Users/jsmith/x.log"}, {"error", -5},
                   {"size", quint64(1) << 40}, {"done", false});
        TLOG(INFO, "helper") << "Begin helper shutdown";
        TLOG(ERROR, "helper") << "upload of " << 3 << " files to jsmith, " << 1.5 << " s";
    };
    // The thread's line string, its user-name searcher and the sites' names.
    statements();
    ASSERT_EQ(sink->lines, 4);

    const auto fiftyRounds = [&statements] {
        for (int i = 0; i < 50; ++i)
            statements();
    };
    EXPECT_EQ(allocationsOf(fiftyRounds), 0u);
    EXPECT_EQ(sink->lines, 4 + 50 * 4);
    EXPECT_TRUE(sink->scrubbed);
}
