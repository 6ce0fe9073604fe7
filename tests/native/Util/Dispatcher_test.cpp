/*
 * Tests the dispatcher's named thread pools. First use starts the default thread and a two-thread
 * file pool, with names the system shows. A pool runs posted tasks in order, and posts to an id
 * without a pool are dropped. assertThread passes on its own pool and throws the caller's message
 * elsewhere. The helpers read thread names from /proc/self/task and wait for a pool by posting a
 * marker task and waiting on a condition variable.
 */
#include "Event/Dispatcher.h"
#include "Platform/Threads.h"

#include "OwnProcess.h"

#include <boost/asio/io_service.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using Tellan::Event::Dispatcher;
using namespace Tellan::Event;

namespace {

// The names that ps -L and gdb show for this process's threads.
std::vector<std::string> threadNames()
{
    // Each entry under /proc/self/task is one thread's id, and its comm file holds that thread's
    // name followed by a newline, which is trimmed.
    std::vector<std::string> names;
    for (const QString& tid : QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm("/proc/self/task/" + tid + "/comm");
        if (comm.open(QIODevice::ReadOnly))
            names.push_back(comm.readAll().trimmed().toStdString());
    }
    // Sorted so that a listing does not depend on the order in which the directory gives its
    // entries.
    std::sort(names.begin(), names.end());
    return names;
}

// Waits for the tasks posted so far to one pool to finish.
void drain(ThreadId id)
{
    // The marker joins the queue behind every earlier task. Its running proves those tasks ended
    // only on a pool with one thread, as the file-pool test below notes.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    Dispatcher::post(id, [&] {
        std::lock_guard<std::mutex> lock(m);
        done = true;
        cv.notify_one();
    });
    std::unique_lock<std::mutex> lock(m);
    // The ten-second limit makes a lost task fail the test instead of hanging it; the ASSERT
    // returns only from this helper.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return done; }));
}

} // namespace

// In a process of its own, so that the first call is really the first.
TEST(Dispatcher, FirstUseStartsThreeNamedThreadsAndLaterUsesNone)
{
    // Outside its own process the test hands over to runInOwnProcess and returns its result, so
    // the body below runs only in the child.
    if (!TestSupport::inOwnProcess())
        return TestSupport::runInOwnProcess();
    // threadName and setNativeThreadName run before the first snapshot: had either started the
    // pools, the count below would not rise by three.
    EXPECT_EQ(Dispatcher::threadName(DEFAULT_THREAD), "DEFAULT_THREAD");
    Dispatcher::setNativeThreadName(Tellan::Platform::Threads::native().currentThreadId(), "main-test");
    const auto before = threadNames();
    // This is the call expected to start the pools; from the main thread it answers false.
    EXPECT_FALSE(Dispatcher::isCurrentThread(DEFAULT_THREAD));
    const auto after = threadNames();
    // Three new threads: the default one plus the two of the file pool, whose names carry the
    // suffixes _0 and _1.
    ASSERT_EQ(after.size(), before.size() + 3);
    for (const char* name : {"DEFAULT_THREAD", "FILE_THREAD_0", "FILE_THREAD_1"})
        EXPECT_EQ(std::count(after.begin(), after.end(), name), 1) << name;

    Dispatcher::post(DEFAULT_THREAD, [] {});
    // Adding a one-thread pool for an id that already has one must start no thread, as the
    // unchanged count after draining shows.
    Dispatcher::instance().addPool(DEFAULT_THREAD, 1, boost::make_shared<boost::asio::io_service>());
    drain(DEFAULT_THREAD);
    EXPECT_EQ(threadNames().size(), after.size());
}

TEST(Dispatcher, ThreadNameTable)
{
    // The ids on each side of the named ones, 100 and 115, give an empty name.
    const std::pair<ThreadId, const char*> cases[] = {
        {100, ""},
        {101, "DEFAULT_THREAD"},
        {102, "IPC_THREAD"},
        {103, "FILE_THREAD"},
        {109, "UPLOAD_THREAD"},
        {113, "WATCHDOG_THREAD"},
        {114, "DOWNLOAD_THREAD"},
        {115, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Dispatcher::threadName(c.first), c.second) << c.first;
}

TEST(Dispatcher, PostToAPoolThatDoesNotExistIsDropped)
{
    std::atomic<bool> ran{false};
    // IPC_THREAD has no pool in this process; its task, like those for id 999, must never run.
    Dispatcher::post(IPC_THREAD, [&] { ran = true; });
    Dispatcher::post(999, [&] { ran = true; });
    const auto run = [&] { ran = true; };
    Dispatcher::postDelayed(999, run, boost::posix_time::milliseconds(1));
    drain(DEFAULT_THREAD);
    // Draining the default pool proves nothing about the others, so the sleep gives the 1 ms
    // delayed post time to fire if it had been kept.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(ran.load());
    EXPECT_FALSE(Dispatcher::isCurrentThread(IPC_THREAD));
    // An id with no pool fails the check instead of passing it.
    EXPECT_THROW(Dispatcher::assertThread(IPC_THREAD, "never"), Dispatcher::InvalidThreadException);
}

TEST(Dispatcher, AssertThreadPassesOnItsPoolAndThrowsTheMessageElsewhere)
{
    std::atomic<bool> passed{false};
    Dispatcher::post(DEFAULT_THREAD, [&] {
        // This runs on the default pool's thread, so the check must not throw there.
        Dispatcher::assertThread(DEFAULT_THREAD, "off");
        passed = !Dispatcher::isCurrentThread(FILE_THREAD);
    });
    drain(DEFAULT_THREAD);
    EXPECT_TRUE(passed.load());
    try {
        // From the test's own thread the check fails, and the exception's text is exactly the
        // message given.
        Dispatcher::assertThread(DEFAULT_THREAD, "Modifications to upload queue must occur on the File Upload thread.");
        FAIL() << "no exception";
    } catch (const Dispatcher::InvalidThreadException& e) {
        EXPECT_STREQ(e.what(), "Modifications to upload queue must occur on the File Upload thread.");
    }
    // The pool has two threads: a marker task behind the eight may end
    // before the last of them, so each one counts itself in.
    std::mutex m;
    std::condition_variable cv;
    int ran = 0;
    int onFilePool = 0;
    for (int i = 0; i < 8; ++i)
        Dispatcher::post(FILE_THREAD, [&] {
            // Read before taking the lock, so that only the thread running the task is asked.
            const bool onIt = Dispatcher::isCurrentThread(FILE_THREAD);
            std::lock_guard<std::mutex> lock(m);
            onFilePool += onIt;
            ++ran;
            cv.notify_one();
        });
    std::unique_lock<std::mutex> lock(m);
    // Waiting for the count instead of a marker, since either of the two threads may finish last.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return ran == 8; }));
    EXPECT_EQ(onFilePool, 8);
}

TEST(Dispatcher, OneThreadPoolRunsTasksInOrderOneAtATimeWithDelayedTasksBetween)
{
    std::mutex m;
    std::vector<std::string> order;
    std::atomic<int> running{0};
    std::atomic<int> overlaps{0};
    // Each task made here counts itself as running; any task that starts while another runs adds
    // one to overlaps.
    auto task = [&](std::string name, int sleepMs) {
        return [&, name, sleepMs] {
            if (++running > 1)
                ++overlaps;
            std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
            {
                std::lock_guard<std::mutex> lock(m);
                order.push_back(name);
            }
            --running;
        };
    };
    // t0 holds the pool's one thread until the delayed task is due: that one
    // must wait for it, not run beside it.
    std::mutex gateMutex;
    std::condition_variable gateChanged;
    bool gateOpen = false;
    bool delayedRan = false;
    // t0 blocks the pool's only thread on the gate until the test opens it.
    Dispatcher::post(DEFAULT_THREAD, [&] {
        {
            std::unique_lock<std::mutex> lock(gateMutex);
            gateChanged.wait(lock, [&] { return gateOpen; });
        }
        task("t0", 0)();
    });
    const auto delayed = task("delayed", 0);
    Dispatcher::postDelayed(
        DEFAULT_THREAD,
        [&, delayed] {
            delayed();
            std::lock_guard<std::mutex> lock(gateMutex);
            delayedRan = true;
            gateChanged.notify_all();
        },
        boost::posix_time::milliseconds(5));
    // Measured after postDelayed, so that sleeping until it leaves the delayed task already due
    // when the gate opens.
    const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
    for (int i = 1; i < 3; ++i)
        Dispatcher::post(DEFAULT_THREAD, task("t" + std::to_string(i), 1));
    std::this_thread::sleep_until(due);
    {
        std::unique_lock<std::mutex> lock(gateMutex);
        gateOpen = true;
        gateChanged.notify_all();
        // The delayed task can only run once t0 frees the thread, so its running shows the order
        // was kept.
        ASSERT_TRUE(gateChanged.wait_for(lock, std::chrono::seconds(10), [&] { return delayedRan; }));
    }
    for (int i = 3; i < 10; ++i)
        Dispatcher::post(DEFAULT_THREAD, task("t" + std::to_string(i), 1));
    drain(DEFAULT_THREAD);
    EXPECT_EQ(overlaps.load(), 0);
    // The delayed task is left out, and the ten posted names must come back as t0 to t9 in the
    // order they were posted.
    std::vector<std::string> posted;
    for (const auto& name : order)
        if (name != "delayed")
            posted.push_back(name);
    ASSERT_EQ(posted.size(), 10u);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(posted[i], "t" + std::to_string(i));
    // Due while t0 ran: it waited for t0 to end.
    const auto at = std::find(order.begin(), order.end(), "delayed");
    ASSERT_NE(at, order.end());
    // An index of at least one puts t0 before it.
    EXPECT_GE(at - order.begin(), 1);
}

TEST(Dispatcher, PoolWithoutThreadsQueuesForever)
{
    // With zero threads nothing runs this io_service, so its tasks stay queued.
    Dispatcher::instance().addPool(PLAYER_THREAD, 0, boost::make_shared<boost::asio::io_service>());
    std::atomic<bool> ran{false};
    Dispatcher::post(PLAYER_THREAD, [&] { ran = true; });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(ran.load());
    // No thread belongs to the pool, so no caller can be on it.
    EXPECT_FALSE(Dispatcher::isCurrentThread(PLAYER_THREAD));
}
