// One helper per user, whatever happens to its folders and whatever the
// environment of a start; every start's exit code true to what happened; an
// idle helper that sleeps. Real helper processes, run as an ordinary user
// when the test runs as root (root passes every permission check).
#include "HelperProfile.h"

#include "LockHolder.h"
#include "OrdinaryUser.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <gtest/gtest.h>

#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace HelperTests;

// As root, this process and its children get mounts of their own, before
// main, while it has one thread.
bool enterPrivateMounts()
{
    return ::geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0
           && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

const bool privateMounts = enterPrivateMounts();

class OneHelper : public HelperProfile {
protected:
    void SetUp() override
    {
        HelperProfile::SetUp();
        if (HasFatalFailure())
            return;
        const QString why = runAs(user_);
        if (!why.isEmpty())
            GTEST_SKIP() << why.toStdString();
    }

    // Gives the user what the test made as root.
    void giveToUser(const QString& path) { ASSERT_TRUE(user_.own(path)); }

    // A start while the runtime folder is missing, and one after it was made
    // again (by `make`, when given).
    void expectReachableWithoutAndWithTheRuntimeFolder(Helper& running,
                                                       const std::function<bool()>& make = std::function<bool()>())
    {
        {
            SCOPED_TRACE("a start while the runtime folder is missing");
            expectReachable(running);
        }
        ASSERT_TRUE(QDir().mkpath(path("run")));
        ASSERT_EQ(::chmod(QFile::encodeName(path("run")).constData(), 0700), 0);
        giveToUser(path("run"));
        if (make) {
            ASSERT_TRUE(make());
        }
        SCOPED_TRACE("a start once it is back");
        expectReachable(running);
    }

    // The lock file is this user's alone again.
    bool lockFileOwnerAlone() const
    {
        struct stat info = {};
        return ::stat(QFile::encodeName(lockFile_).constData(), &info) == 0 && (info.st_mode & 07777) == 0600;
    }

    TestSupport::OrdinaryUser user_;
};

// Whatever is done to the lock file under the running helper, it holds the
// one at the name again at once, and later starts find it alone.
TEST_F(OneHelper, LockFileRemovedReplacedOrClosedIsTakenBackAtOnce)
{
    auto running = startRunning();
    const QString lockFolder = QFileInfo(lockFile_).path();
    const struct {
        const char* what;
        std::function<void()> act;
        std::function<bool()> done;
    } cases[] = {
        {"removed", [&] { QFile::remove(lockFile_); }, [&] { return lockHeld(); }},
        {"replaced",
         [&] {
             QFile(lockFile_ + ".new").open(QIODevice::WriteOnly);
             giveToUser(lockFile_ + ".new");
             ::rename(QFile::encodeName(lockFile_ + ".new").constData(), QFile::encodeName(lockFile_).constData());
         },
         [&] { return lockHeld(); }},
        {"closed to its owner", [&] { ::chmod(QFile::encodeName(lockFile_).constData(), 0); },
         [&] { return lockFileOwnerAlone(); }},
        {"its folder removed", [&] { QDir(lockFolder).removeRecursively(); }, [&] { return lockHeld(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.act();
        ASSERT_TRUE(waitUntil(c.done));
        expectReachable(*running);
        EXPECT_TRUE(lockHeld());
    }
    stop(*running);
    EXPECT_FALSE(lockHeld());
}

// A clean-up removes the runtime folder while the helper runs.
TEST_F(OneHelper, RuntimeFolderRemovedAndMadeAgainLeavesOneReachableHelper)
{
    auto running = startRunning();
    const QString before = runningSocket();
    // Out of the way at once, then emptied.
    ASSERT_EQ(::rename(QFile::encodeName(path("run")).constData(), QFile::encodeName(path("run.gone")).constData()), 0);
    ASSERT_TRUE(QDir(path("run.gone")).removeRecursively());
    // It listens again, in the folder of its own it can make.
    ASSERT_TRUE(waitUntil([&] {
        const QString now = runningSocket();
        return !now.isEmpty() && now != before && QFileInfo::exists(now);
    }));
    EXPECT_TRUE(runningSocket().startsWith(path("tmp/runtime-") + QString::number(user_.uid()) + "/"))
        << runningSocket().toStdString();
    expectReachableWithoutAndWithTheRuntimeFolder(*running);
    stop(*running);
    EXPECT_FALSE(lockHeld());
}

// logind unmounts the runtime folder at the last log-out while the helper
// lives on (nothing tells it), removes it, and mounts a new one at the next
// log-in: the first start that cannot reach the helper tells it.
TEST_F(OneHelper, RuntimeFolderUnmountedAndMountedAgainLeavesOneReachableHelper)
{
    if (!privateMounts)
        GTEST_SKIP() << "needs root for a mount namespace of its own";
    const auto mountRuntime = [&] {
        const QByteArray options = QString("mode=0700,uid=%1,gid=%2").arg(user_.uid()).arg(user_.gid()).toUtf8();
        return ::mount("tmpfs", QFile::encodeName(path("run")).constData(), "tmpfs", 0, options.constData()) == 0;
    };
    ASSERT_TRUE(mountRuntime());
    auto running = startRunning();
    const QString before = runningSocket();
    ASSERT_TRUE(before.startsWith(path("run/")));
    ASSERT_EQ(::umount2(QFile::encodeName(path("run")).constData(), MNT_DETACH), 0);
    ASSERT_TRUE(QDir().rmdir(path("run")));
    expectReachableWithoutAndWithTheRuntimeFolder(*running, mountRuntime);
    stop(*running);
    EXPECT_FALSE(lockHeld());
    ::umount2(QFile::encodeName(path("run")).constData(), MNT_DETACH);
}

// cron, ssh without a login session, sudo -u, env -i: a start without
// XDG_RUNTIME_DIR meets the helper started with it, and the other way round.
TEST_F(OneHelper, StartsWithAndWithoutARuntimeFolderMeetTheSameHelper)
{
    QProcessEnvironment bare = environment_;
    bare.remove("XDG_RUNTIME_DIR");
    for (const bool helperHasIt : {true, false}) {
        SCOPED_TRACE(helperHasIt ? "helper with it" : "helper without it");
        auto running = start({}, helperHasIt ? environment_ : bare);
        ASSERT_TRUE(waitUntil([&] { return lockHeld() || !running->running(); }));
        const QProcessEnvironment other = helperHasIt ? bare : environment_;
        auto probe = start({"probe"}, other);
        EXPECT_EQ(probe->finish(), 0) << probe->errors().constData();
        EXPECT_TRUE(running->running());
        auto kill = start({"--kill"}, other);
        EXPECT_EQ(kill->finish(), 0) << kill->errors().constData();
        EXPECT_EQ(running->finish(), 0);
        EXPECT_FALSE(lockHeld());
    }
}

// At the same moment: each is made to wait for its cue, then all go.
std::vector<std::unique_ptr<Helper>> startTogether(const std::function<std::unique_ptr<Helper>(int)>& make, int count)
{
    std::vector<std::unique_ptr<Helper>> starts;
    for (int i = 0; i < count; ++i)
        starts.push_back(make(i));
    for (auto& s : starts)
        EXPECT_TRUE(s->go());
    return starts;
}

TEST_F(OneHelper, HundredStartsAtOnceAllForwardToTheRunningHelper)
{
    auto running = startRunning();
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        const auto make = [&](int i) { return startOnCue({QString("start-%1").arg(i)}); };
        auto starts = startTogether(make, 100);
        int forwarded = 0;
        for (auto& s : starts) {
            const int code = s->finish(60000);
            EXPECT_EQ(code, 0) << s->errors().constData();
            forwarded += code == 0 ? 1 : 0;
        }
        EXPECT_EQ(forwarded, 100);
        ASSERT_TRUE(running->running());
    }
    stop(*running);
}

// A --kill beside plain starts: each plain start is delivered to the helper
// before it stops, or to the one that runs after it, and ends with 0.
TEST_F(OneHelper, KillBesidePlainStartsLeavesEveryAnswerTrue)
{
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        auto running = startRunning();
        const auto make = [&](int i) { return startOnCue({i == 0 ? QString("--kill") : QString("plain-%1").arg(i)}); };
        auto starts = startTogether(make, 6);
        EXPECT_EQ(starts[0]->finish(), 0) << starts[0]->errors().constData();
        EXPECT_EQ(running->finish(), 0);
        // The others end, but for one that may run in the old one's place.
        std::vector<Helper*> left;
        ASSERT_TRUE(waitUntil([&] {
            left.clear();
            for (std::size_t i = 1; i < starts.size(); ++i)
                if (starts[i]->running())
                    left.push_back(starts[i].get());
            return left.empty() || (left.size() == 1 && lockHeld());
        }));
        for (std::size_t i = 1; i < starts.size(); ++i) {
            if (std::find(left.begin(), left.end(), starts[i].get()) == left.end()) {
                EXPECT_EQ(starts[i]->finish(), 0) << starts[i]->errors().constData();
            }
        }
        if (!left.empty()) {
            expectReachable(*left[0]);
            stop(*left[0]);
        }
        EXPECT_FALSE(lockHeld());
    }
}

// A program of the same user holds more connections than the helper takes
// and opens each again when the helper ends it: no start and no --kill is
// kept out for more than 3 s.
TEST_F(OneHelper, ClientHoldingMoreConnectionsThanTheCapKeepsNoStartOut)
{
    auto running = startRunning();
    const QStringList hold =
        commandAs(setpriv_, TestSupport::testProgram("peer_child"), {"hold", runningSocket(), "40"});
    TestSupport::ChildProgram client(hold.first(), hold.mid(1), environment_);
    EXPECT_EQ(client.nextLine(), "holding");
    EXPECT_EQ(client.nextLine(), "ended") << "the helper ends some to take others";
    for (const QString& argument : {QString("probe"), QString("--kill")}) {
        SCOPED_TRACE(argument.toStdString());
        QElapsedTimer timer;
        timer.start();
        auto s = start({argument});
        EXPECT_EQ(s->finish(), 0) << s->errors().constData();
        EXPECT_LT(timer.elapsed(), 3000);
    }
    EXPECT_EQ(running->finish(), 0);
    client.closeInput();
    EXPECT_EQ(client.finish(), 0);
}

// Another start got there first: its lock file, held, stands at the name of
// ours. The running helper gives way, its log put away.
TEST_F(OneHelper, HelperGivesWayToAStartHoldingTheLockFileAtItsName)
{
    auto running = startRunning();
    {
        const QString taken = lockFile_ + ".taken";
        TestSupport::LockHolder other(taken);
        ASSERT_TRUE(other.locked());
        giveToUser(taken);
        ASSERT_EQ(::rename(QFile::encodeName(taken).constData(), QFile::encodeName(lockFile_).constData()), 0);
        EXPECT_EQ(running->finish(), 0);
    }
    EXPECT_FALSE(lockHeld());
    const QStringList archived = archivedHelperLogs();
    ASSERT_EQ(archived.size(), 1);
    const QByteArray log = readAll(logs() + "/" + archived[0]);
    EXPECT_TRUE(log.contains(" : W QtLocalPeer : lockLost : ")) << log.constData();
    EXPECT_TRUE(log.trimmed().endsWith(": Begin helper shutdown")) << log.right(300).constData();
}

// Context switches of all its threads.
long switchesOf(pid_t pid)
{
    long total = 0;
    for (const QString& task : QDir(QString("/proc/%1/task").arg(pid)).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        std::ifstream status(QString("/proc/%1/task/%2/status").arg(pid).arg(task).toStdString());
        for (std::string line; std::getline(status, line);) {
            if (line.find("ctxt_switches:") != std::string::npos)
                total += std::stol(line.substr(line.find(':') + 1));
        }
    }
    return total;
}

// Between its report timers an idle helper does not wake at all.
TEST_F(OneHelper, IdleHelperDoesNotWake)
{
    auto running = startRunning();
    // The last start's connection ends; then the window that is measured.
    QThread::msleep(500);
    const long before = switchesOf(running->pid());
    QThread::msleep(2000);
    EXPECT_EQ(switchesOf(running->pid()) - before, 0);
    stop(*running);
}

} // namespace
