// The helper program as users meet it: real helper processes in a throw-away
// profile (HOME, XDG folders, runtime folder), the upload stand-in behind the
// compiled-in upload host.
//
// As root, the test process moves into a network and mount namespace of its
// own before main: only its own loopback exists there, the upload host names
// 127.0.0.1 through a private /etc/hosts, and the stand-in listens on the
// compiled-in upload port. Without root the tests that upload are skipped.
#include "HelperProfile.h"

#include "ChildProgram.h"
#include "LockHolder.h"
#include "OrdinaryUser.h"
#include "PrivateNetwork.h"
#include "SendAll.h"
#include "UploadStandIn.h"

#include "HostAddresses.h"

#include <QByteArray>
#include <QDataStream>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace HelperTests;

// Runs before main, while this process has one thread.
// Empty when it was made, otherwise why not.
const std::string privateNetworkFailure =
    TestSupport::enterPrivateNetwork(std::string("127.0.0.1 localhost\n127.0.0.1 ") + ZORVIK_UPLOAD_HOST + "\n");

// The port the helper reaches, also where there is no services file.
unsigned short uploadPort()
{
    const std::string port = Tellan::HostAddresses::portOf(ZORVIK_UPLOAD_PORT);
    if (const servent* service = ::getservbyname(port.c_str(), "tcp"))
        return ntohs(static_cast<unsigned short>(service->s_port));
    return static_cast<unsigned short>(std::stoi(port));
}

// Closes its descriptors when it goes, also when an assertion ends the test.
class Descriptors {
public:
    Descriptors() = default;
    explicit Descriptors(int fd) { add(fd); }
    Descriptors(const Descriptors&) = delete;
    Descriptors& operator=(const Descriptors&) = delete;
    ~Descriptors() { closeAll(); }

    void add(int fd)
    {
        if (fd >= 0)
            fds_.push_back(fd);
    }
    void closeAll()
    {
        for (const int fd : fds_)
            ::close(fd);
        fds_.clear();
    }
    std::size_t size() const { return fds_.size(); }

private:
    std::vector<int> fds_;
};

class HelperProgram : public HelperProfile {};

TEST_F(HelperProgram, SecondStartForwardsAndKillFromAThirdEndsTheRunningHelper)
{
    auto running = startRunning();
    // In the runtime folder, for the user alone, kept by its clean-ups.
    const QString socket = runningSocket();
    EXPECT_TRUE(socket.startsWith(path("run/"))) << socket.toStdString();
    struct stat info = {};
    EXPECT_EQ(::lstat(QFile::encodeName(socket).constData(), &info), 0);
    EXPECT_EQ(info.st_mode, S_IFSOCK | S_ISVTX | 0600u);
    auto second = start({"hello", "--not-kill"});
    EXPECT_EQ(second->finish(), 0);
    EXPECT_TRUE(running->running()) << "other arguments change nothing";
    EXPECT_EQ(second->errors(), "");

    // "--kill" as the sender's program path is skipped: the list's first element.
    auto third =
        std::make_unique<Helper>("/bin/bash", QStringList{"-c", "exec -a --kill \"$0\" probe", helper()}, environment_);
    EXPECT_EQ(third->finish(), 0);
    EXPECT_TRUE(running->running());

    auto kill = start({"--KiLL"});
    EXPECT_EQ(kill->finish(), 0);
    EXPECT_EQ(running->finish(), 0);
    EXPECT_EQ(running->errors(), "");
    EXPECT_FALSE(QFile::exists(socket)) << "the socket goes with the running helper";
    EXPECT_FALSE(lockHeld());

    // Its log: archived under the versioned, stamped name, header first.
    EXPECT_FALSE(QFile::exists(currentLog()));
    const QStringList archived = archivedHelperLogs();
    ASSERT_EQ(archived.size(), 1);
    EXPECT_TRUE(
        QRegularExpression(R"(^ZorvikMusicHelper-v9\.5\.2\.2478-\d{6}-\d{6}\.log$)").match(archived[0]).hasMatch())
        << archived[0].toStdString();
    const QByteArray log = readAll(logs() + "/" + archived[0]);
    EXPECT_TRUE(log.startsWith("[SystemInfo]\r\n")) << log.left(200).constData();
    EXPECT_TRUE(log.contains(" : I helper : settingTellanPath : function = Tellan>HelperApp>setTellanPath , path = "
                             + QFile::encodeName(path("bin")) + " : line "))
        << log.constData();
    const QList<QByteArray> lines = log.trimmed().split('\n');
    EXPECT_TRUE(lines.last().contains("Helper INFO in helper line ")
                && lines.last().endsWith(": Begin helper shutdown"))
        << lines.last().constData();
    EXPECT_FALSE(log.contains("Helper shutdown already in progress"));
    EXPECT_EQ(log.count("Begin helper shutdown"), 1);
}

// Another program removes the running helper's log (Linux lets it): the
// helper's lines are not lost with the file, down to its shutdown.
TEST_F(HelperProgram, LogRemovedByAnotherProgramIsSavedAndTheLinesAfterItKept)
{
    auto running = startRunning();
    ASSERT_TRUE(QFile::exists(currentLog()));
    ASSERT_EQ(::unlink(QFile::encodeName(currentLog()).constData()), 0);

    // Saved at once, idle as the helper is, and a new file begun for the
    // lines after the removal.
    ASSERT_TRUE(waitUntil([&] { return archivedHelperLogs().size() == 1 && QFile::exists(currentLog()); }));
    const QByteArray saved = readAll(logs() + "/" + archivedHelperLogs()[0]);
    EXPECT_TRUE(saved.startsWith("[SystemInfo]\r\n")) << saved.left(200).constData();
    EXPECT_TRUE(saved.contains(" : I helper : settingTellanPath : ")) << saved.constData();
    EXPECT_TRUE(saved.contains(" : W HelperLogger : LogFileRemovedByOther : ")) << saved.constData();

    // The stop's own pass deletes the helper's archives it finds, as every
    // pass does; the file begun after the removal is archived at shutdown.
    stop(*running);
    EXPECT_FALSE(QFile::exists(currentLog()));
    const QStringList archived = archivedHelperLogs();
    ASSERT_FALSE(archived.isEmpty());
    const QByteArray last = readAll(logs() + "/" + archived.last());
    EXPECT_TRUE(last.startsWith("[SystemInfo]\r\n"));
    EXPECT_TRUE(last.contains(": Begin helper shutdown\r\n")) << last.right(300).constData();
}

TEST_F(HelperProgram, ExitCodesOfStartsThatCannotRun)
{
    {
        SCOPED_TRACE("--kill to the first helper: 1, no log file, the first pass ran");
        const QString empty = logs() + "/ZorvikMusic-v9.5.2.2478-210101-120000.log";
        ASSERT_TRUE(QDir().mkpath(logs()));
        QFile(empty).open(QIODevice::WriteOnly);
        auto kill = start({"--KILL"});
        EXPECT_EQ(kill->finish(), 1);
        EXPECT_EQ(kill->errors(), "Zorvik Music Helper: --kill was given, but no helper is running\n");
        EXPECT_FALSE(QFile::exists(empty)) << "the first pass deletes empty product logs";
        EXPECT_TRUE(readAll(path("home/.config/Zorvik Services LLC/Zorvik Music.conf")).contains("device_id=ZRVK01"))
            << "the device id it made is kept";
        EXPECT_TRUE(archivedHelperLogs().isEmpty());
        EXPECT_FALSE(QFile::exists(currentLog()));
    }
    const struct {
        const char* what;
        std::function<void()> prepare;
    } missing[] = {
        {"product executable missing", [&] { QFile::remove(path("bin/" + productExecutable)); }},
        {"product executable not executable", [&] { writeProduct(0644); }},
        {"a folder at the product's name",
         [&] {
             QFile::remove(path("bin/" + productExecutable));
             QDir().mkdir(path("bin/" + productExecutable));
         }},
    };
    for (const auto& c : missing) {
        SCOPED_TRACE(c.what);
        for (const QString& old : archivedHelperLogs())
            QFile::remove(logs() + "/" + old);
        c.prepare();
        auto helper = start();
        EXPECT_EQ(helper->finish(), 1);
        EXPECT_EQ(helper->errors(), "Zorvik Music Helper: Zorvik Music.exe is missing in "
                                        + QFile::encodeName(path("bin")) + ", or it is not an executable file\n");
        const QStringList archived = archivedHelperLogs();
        ASSERT_EQ(archived.size(), 1);
        const QByteArray log = readAll(logs() + "/" + archived[0]);
        EXPECT_TRUE(log.startsWith("[SystemInfo]\r\n"));
        const QList<QByteArray> lines = log.trimmed().split('\n');
        ASSERT_GE(lines.size(), 2);
        EXPECT_TRUE(lines[lines.size() - 2].contains(" : I helper : settingTellanPath : ")) << log.constData();
        EXPECT_TRUE(lines.last().endsWith(": Begin helper shutdown")) << log.constData();
        EXPECT_FALSE(QFile::exists(currentLog()));
        QDir(path("bin/" + productExecutable)).removeRecursively();
        QFile::remove(path("bin/" + productExecutable));
    }
    writeProduct(0755);
    {
        SCOPED_TRACE("the product folders cannot be made: 1 before anything else");
        const QString data = path("home/.local/share");
        ASSERT_TRUE(QDir(data).removeRecursively());
        QFile(data).open(QIODevice::WriteOnly); // a file where the data folder goes
        auto helper = start();
        EXPECT_EQ(helper->finish(), 1);
        EXPECT_EQ(helper->errors(), "Zorvik Music Helper: cannot create the folder " + QFile::encodeName(data)
                                        + "/Zorvik Music/Data/Offline\n");
        EXPECT_TRUE(QFileInfo(data).isFile()) << "nothing was made or written";
    }
}

// A holder of the lock that takes nothing: a start says why it ends with 1.
TEST_F(HelperProgram, StartThatCannotForwardEndsWithOneAndSaysWhy)
{
    TestSupport::LockHolder holder(lockFile_);
    ASSERT_TRUE(holder.locked());
    const QByteArray lockFile = QFile::encodeName(lockFile_);
    {
        SCOPED_TRACE("nothing listens");
        QProcessEnvironment environment = environment_;
        environment.insert("ZORVIK_PEER_LIMITS", "wait=300");
        auto helper = start({"hello"}, environment);
        EXPECT_EQ(helper->finish(), 1);
        EXPECT_EQ(helper->errors(),
                  "Zorvik Music Helper: a helper is running (it holds " + lockFile + ") but could not be reached\n");
        EXPECT_TRUE(holder.touched()) << "it told the holder that it cannot reach it";
    }
    {
        SCOPED_TRACE("it listens, takes the arguments and does not answer");
        ASSERT_TRUE(holder.listen(path("run/holder")));
        auto helper = start({"hello"});
        const int connection = holder.accept(30000);
        EXPECT_GE(connection, 0);
        EXPECT_EQ(helper->finish(), 1);
        EXPECT_EQ(helper->errors(), "Zorvik Music Helper: the running helper did not take the arguments in time\n");
        ::close(connection);
        EXPECT_FALSE(holder.connectionWaits()) << "sent again";
    }
    EXPECT_TRUE(archivedHelperLogs().isEmpty()) << "a forwarder writes no log";
}

// The running helper goes away while a start waits for its "ack" (as one
// that is stopping does): the start waits for the lock and runs.
TEST_F(HelperProgram, StartWhoseRunningHelperWentAwayRunsInItsPlace)
{
    TestSupport::LockHolder holder(lockFile_);
    ASSERT_TRUE(holder.locked());
    ASSERT_TRUE(holder.listen(path("run/holder")));

    auto next = start({"hello"});
    const int connection = holder.accept(30000);
    ASSERT_GE(connection, 0);
    Descriptors server(connection);
    const timeval limit = {30, 0};
    ASSERT_EQ(::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit)), 0);
    char header[5];
    ASSERT_EQ(::recv(connection, header, sizeof(header), MSG_WAITALL), 5) << "it sent its frame";
    // Gone unanswered and its server closed, its socket file left behind;
    // then, its log put away, its lock let go.
    holder.stopListening();
    server.closeAll();
    ASSERT_TRUE(waitUntil([&] { return holder.touched() || !next->running(); })) << "it looked for the holder";
    holder.release();

    ASSERT_TRUE(waitUntil([&] { return lockHeld() || !next->running(); }));
    EXPECT_TRUE(next->running()) << next->finish();
    expectReachable(*next);
    stop(*next);
}

// No folder of the user's own for the socket: the helper runs deaf and says
// so; once there is one, a start that cannot reach it makes it listen.
TEST_F(HelperProgram, HelperWithNowhereToListenIsDeafUntilAStartFindsAFolder)
{
    // The runtime folder unusable, and a file where the fallback folder goes.
    ASSERT_EQ(::chmod(QFile::encodeName(path("run")).constData(), 0500), 0);
    const QString fallback = path("tmp/runtime-") + QString::number(::geteuid());
    ASSERT_TRUE(QFile(fallback).open(QIODevice::WriteOnly));
    auto deaf = start();
    ASSERT_TRUE(waitUntil([&] { return readAll(currentLog()).contains("settingTellanPath") || !deaf->running(); }));
    EXPECT_TRUE(deaf->running());
    EXPECT_TRUE(readAll(currentLog()).contains(" : E QtLocalPeer : listenFailed : "))
        << readAll(currentLog()).constData();
    QProcessEnvironment impatient = environment_;
    impatient.insert("ZORVIK_PEER_LIMITS", "wait=300");
    auto unanswered = start({"--kill"}, impatient);
    EXPECT_EQ(unanswered->finish(), 1) << "nothing answers";
    EXPECT_TRUE(deaf->running());

    ASSERT_TRUE(QFile::remove(fallback));
    expectReachable(*deaf);
    EXPECT_TRUE(runningSocket().startsWith(fallback + "/")) << runningSocket().toStdString();
    stop(*deaf);
    const QStringList archived = archivedHelperLogs();
    ASSERT_EQ(archived.size(), 1);
    const QByteArray log = readAll(logs() + "/" + archived[0]);
    const QRegularExpression listening(
        " : W QtLocalPeer : listeningAgain : .* path = " + QRegularExpression::escape(runningSocket()) + " : line ");
    EXPECT_TRUE(listening.match(QString::fromUtf8(log)).hasMatch()) << log.constData();
    ::chmod(QFile::encodeName(path("run")).constData(), 0700);
}

using TestSupport::sendAll;

// Writes bytes to the running helper's socket on a connection of its own
// and closes it; the number of bytes that came back within `ms`.
int sendRaw(const QString& socket, const QByteArray& bytes, int ms = 0)
{
    const int fd = connectTo(socket);
    int answered = -1;
    if (fd >= 0 && sendAll(fd, bytes)) {
        answered = 0;
        pollfd p = {fd, POLLIN, 0};
        char reply[16];
        if (ms > 0 && ::poll(&p, 1, ms) > 0)
            answered = int(std::max<ssize_t>(0, ::recv(fd, reply, sizeof(reply), 0)));
    }
    if (fd >= 0)
        ::close(fd);
    return answered;
}

TEST_F(HelperProgram, ForgedAndBrokenMessagesLeaveTheRunningHelperRunning)
{
    auto running = startRunning();
    const QString socket = runningSocket();
    // A list that claims 2^31 - 16 elements and holds two, "--kill" second.
    QByteArray list;
    {
        QDataStream out(&list, QIODevice::WriteOnly);
        out.setVersion(QDataStream::Qt_4_8);
        out << QStringList{"/forged/helper", "--kill"};
        QDataStream patch(&list, QIODevice::WriteOnly);
        patch << quint32(0x7FFFFFF0);
    }
    QByteArray noise(64 * 1024, '\0');
    QRandomGenerator(20261210).fillRange(reinterpret_cast<quint32*>(noise.data()), noise.size() / 4);
    const QByteArray base64 = list.toBase64();
    const struct {
        const char* what;
        QByteArray bytes;
        int answered;
    } cases[] = {
        {"zero length", frame("", 0), 0},
        {"negative length", frame("xyz", 0xFFFFFFF0u), 0},
        {"length over the cap", frame("xyz", 0x7FFFFFFFu), 0},
        {"cut-off frame", frame("abc", 100), 0},
        {"random bytes", noise, -2},
        {"not base64 of a list", frame("%%%%", 4), 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Long where an ack is due, short where none may come.
        const int answered = sendRaw(socket, c.bytes, c.answered == 3 ? 30000 : 300);
        if (c.answered != -2) {
            EXPECT_EQ(answered, c.answered);
        }
        expectReachable(*running);
    }
    // The forged count keeps the two complete elements: "--kill" ends it.
    EXPECT_EQ(sendRaw(socket, frame(base64, quint32(base64.size())), 30000), 3);
    EXPECT_EQ(running->finish(), 0);
}

TEST_F(HelperProgram, OfTenStartsAtOnceExactlyOneKeepsRunning)
{
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::vector<std::unique_ptr<Helper>> helpers;
        for (int i = 0; i < 10; ++i)
            helpers.push_back(start({QString("start-%1").arg(i)}));
        std::vector<Helper*> running;
        // Nine end with 0 once they forwarded; the tenth runs on.
        ASSERT_TRUE(waitUntil(
            [&] {
                int ended = 0;
                for (auto& h : helpers)
                    ended += h->running() ? 0 : 1;
                return ended >= 9;
            },
            60000));
        for (auto& h : helpers) {
            if (h->running())
                running.push_back(h.get());
            else
                EXPECT_EQ(h->finish(), 0) << h->errors().constData();
        }
        ASSERT_EQ(running.size(), 1u);
        expectReachable(*running[0]);
        stop(*running[0]);
    }
}

TEST_F(HelperProgram, KilledHelperLeavesItsSocketAndTheNextStartsStillMeet)
{
    auto first = startRunning();
    const QString killed = runningSocket();
    first->kill();
    EXPECT_EQ(first->finish(), -2);
    EXPECT_TRUE(QFile::exists(killed)) << "a killed helper leaves its socket file";
    EXPECT_TRUE(QFile::exists(currentLog()));

    auto second = startRunning();
    EXPECT_FALSE(QFile::exists(killed)) << "the one that took over removed it";
    auto third = start({"hello"});
    EXPECT_EQ(third->finish(), 0) << "the next start forwards to the one that took over";
    EXPECT_TRUE(second->running());
    stop(*second);
    EXPECT_EQ(archivedHelperLogs().size(), 1) << "the one that took over archived its own log";
}

TEST_F(HelperProgram, StartRightAfterKillRunsAndIsReachable)
{
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        auto running = startRunning();
        // One start right after the --kill start returned, one beside it.
        const bool together = round % 2 == 1;
        auto kill = start({"--kill"});
        std::unique_ptr<Helper> next;
        if (together)
            next = start({"next"});
        EXPECT_EQ(kill->finish(), 0);
        if (!together)
            next = start({"next"});
        EXPECT_EQ(running->finish(), 0);
        // Once the old helper has ended, the lock is held by the next start
        // alone, or the next start has ended.
        ASSERT_TRUE(waitUntil([&] { return lockHeld() || !next->running(); }));
        if (next->running()) {
            expectReachable(*next);
            stop(*next);
            continue;
        }
        const int code = next->finish();
        // Started after the --kill was acknowledged, it cannot have been
        // answered by the old helper: it must run in its place.
        EXPECT_TRUE(together) << "the start after --kill ended with " << code << ", no helper runs";
        // Beside the --kill, its forward may have been answered first; the
        // --kill then ended the helper that took it.
        EXPECT_EQ(code, 0) << next->errors().constData();
        EXPECT_FALSE(lockHeld());
    }
}

// The lock holder does not listen (a helper that is stopping, putting its
// log away): a start made meanwhile waits and takes its place.
TEST_F(HelperProgram, StartWaitsForTheLockOfAHolderThatDoesNotListen)
{
    TestSupport::LockHolder holder(lockFile_);
    ASSERT_TRUE(holder.locked());
    auto next = start({"hello"});
    // It finds no one to send to and tells the holder; then it waits.
    ASSERT_TRUE(waitUntil([&] { return holder.touched() || !next->running(); }));
    ASSERT_TRUE(next->running()) << "it gave up while the lock was held: " << next->finish();
    holder.release();
    ASSERT_TRUE(waitUntil([&] { return lockHeld() || !next->running(); }));
    EXPECT_TRUE(next->running()) << next->finish() << next->errors().constData();
    expectReachable(*next);
    stop(*next);
}

// One local program that holds more connections than the helper has
// descriptors: the helper ends the oldest idle ones to take new ones, and
// later starts get through.
TEST_F(HelperProgram, ClientHoldingMoreConnectionsThanTheHelperHasDescriptorsLeavesItReachable)
{
    Helper running("prlimit", QStringList{"--nofile=40:40", helper()}, environment_);
    ASSERT_TRUE(waitUntil([&] { return lockHeld() || !running.running(); }));
    EXPECT_EQ(start({"ready?"})->finish(), 0);
    const QString socket = runningSocket();
    Descriptors held;
    for (int i = 0; i < 200; ++i)
        held.add(connectTo(socket));
    EXPECT_EQ(held.size(), 200u);
    // While the client keeps them all open, a later start gets through.
    auto probe = start({"probe"});
    EXPECT_EQ(probe->finish(), 0) << probe->errors().constData();
    ASSERT_TRUE(running.running()) << running.finish() << running.errors().constData();
    held.closeAll();
    expectReachable(running);
    stop(running);
    const QStringList archived = archivedHelperLogs();
    ASSERT_EQ(archived.size(), 1);
    const QByteArray log = readAll(logs() + "/" + archived[0]);
    EXPECT_TRUE(log.contains(" : W QtLocalPeer : tooManyConnections : ")) << log.constData();
}

TEST_F(HelperProgram, ClientsThatFloodOrNeverReadDoNotHoldTheHelper)
{
    auto running = startRunning();
    const QString socket = runningSocket();
    QByteArray frames;
    for (int i = 0; i < 400; ++i)
        frames += frame("x", 1);
    {
        SCOPED_TRACE("a few hundred frames asking for an ack that is never read");
        const int fd = connectTo(socket);
        ASSERT_GE(fd, 0);
        sendAll(fd, frames);
        expectReachable(*running);
        ::close(fd);
    }
    {
        SCOPED_TRACE("frames as fast as they go, the acks read");
        std::atomic<bool> done{false};
        std::thread flood([&] {
            while (!done) {
                const int fd = connectTo(socket);
                if (fd < 0) {
                    QThread::msleep(10);
                    continue;
                }
                // Never blocked in a send: a helper that stops reading cannot
                // keep this thread from seeing `done`.
                ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
                char sink[4096];
                qint64 sent = 0;
                bool open = true;
                while (!done && open) {
                    pollfd p = {fd, POLLOUT | POLLIN, 0};
                    if (::poll(&p, 1, 100) <= 0)
                        continue;
                    if (p.revents & POLLIN) {
                        ssize_t n;
                        while ((n = ::recv(fd, sink, sizeof(sink), MSG_DONTWAIT)) > 0) {}
                        open = n != 0;
                    }
                    if (p.revents & (POLLERR | POLLHUP))
                        open = false;
                    if (open && (p.revents & POLLOUT)) {
                        const ssize_t n =
                            ::send(fd, frames.constData() + sent, size_t(frames.size() - sent), MSG_NOSIGNAL);
                        if (n > 0)
                            sent = (sent + n) % frames.size();
                        else if (errno != EAGAIN && errno != EINTR)
                            open = false;
                    }
                }
                ::close(fd);
            }
        });
        QThread::msleep(300);
        expectReachable(*running);
        done = true;
        flood.join();
    }
    stop(*running);
}

// Linux passes about 2 MiB of arguments; the encoded list is three times that.
TEST_F(HelperProgram, LongCommandLineReachesTheRunningHelper)
{
    auto running = startRunning();
    QStringList arguments;
    for (int i = 0; i < 15; ++i)
        arguments << QString(100000, QChar('a' + i));
    arguments << "--kill";
    auto kill = start(arguments);
    EXPECT_EQ(kill->finish(), 0) << kill->errors().constData();
    EXPECT_EQ(running->finish(), 0);
}

// Forwarders that made a device id (no id stored yet) end without it, and
// without waiting on the settings file's lock behind the others.
TEST_F(HelperProgram, ForwarderOnAProfileWithoutDeviceIdEndsWithoutWaitingOnTheSettings)
{
    auto running = startRunning();
    const QString settings = path("home/.config/Zorvik Services LLC/Zorvik Music.conf");
    ASSERT_TRUE(waitUntil([&] { return readAll(settings).contains("device_id=ZRVK01"); }));
    {
        QFile file(settings);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    }
    QLockFile busy(settings + ".lock");
    ASSERT_TRUE(busy.tryLock(30000)) << "the running helper keeps the settings lock";
    auto forwarder = start({"hello"});
    EXPECT_EQ(forwarder->finish(15000), 0) << "it waited on the settings file's lock";
    busy.unlock();
    EXPECT_FALSE(readAll(settings).contains("device_id")) << "only the running helper stores the id";
    stop(*running);
}

// As root: processes of another uid that plant files and listeners where
// our starts look. Our arguments never reach them and they block nothing.
TEST_F(HelperProgram, AnotherUsersFilesAndListenersNeitherBlockNorReceive)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    const QString other = "4242";
    const auto plant = [&](const QString& lockFile, const QString& socket, const QStringList& owners) {
        auto planted = std::make_unique<TestSupport::ChildProgram>(TestSupport::testProgram("peer_child"),
                                                                   QStringList{"plant", lockFile, socket} + owners);
        EXPECT_EQ(planted->nextLine(), "planted");
        return planted;
    };
    {
        SCOPED_TRACE("their entries in our fallback folder, opened to others, go");
        const QString fallback = path("tmp/runtime-0");
        ASSERT_TRUE(QDir().mkpath(fallback));
        ASSERT_EQ(::chmod(QFile::encodeName(fallback).constData(), 0777), 0);
        auto planted = plant(fallback + "/theirs-lockfile", fallback + "/theirs", {other, other});
        QProcessEnvironment environment = environment_;
        environment.remove("XDG_RUNTIME_DIR");
        auto ours = start({"secret"}, environment);
        ASSERT_TRUE(waitUntil([&] { return runningSocket().startsWith(fallback + "/") || !ours->running(); }));
        EXPECT_TRUE(ours->running()) << ours->errors().constData();
        EXPECT_EQ(QFileInfo(runningSocket()).ownerId(), 0u);
        EXPECT_FALSE(QFileInfo::exists(fallback + "/theirs"));
        stop(*ours);
        planted->kill();
        EXPECT_EQ(planted->output(), "") << "our start sent to their listener";
    }
    {
        SCOPED_TRACE("their lock file at ours is made again");
        QFile::remove(lockFile_);
        auto planted = plant(lockFile_, path("run/theirs"), {other, other});
        auto ours = start();
        // Theirs is held too, until it is gone.
        ASSERT_TRUE(waitUntil([&] { return (lockHeld() && QFileInfo(lockFile_).ownerId() == 0) || !ours->running(); }));
        expectReachable(*ours);
        stop(*ours);
        planted->kill();
        EXPECT_EQ(planted->output(), "") << "our start sent to their listener";
    }
    {
        SCOPED_TRACE("a lock file that names a listener of theirs");
        auto planted = plant(path("tmp/theirs-lockfile"), path("run/theirs"), {other});
        TestSupport::LockHolder holder(lockFile_);
        ASSERT_TRUE(holder.locked());
        holder.write(QFile::encodeName(path("run/theirs")) + '\n');
        QProcessEnvironment environment = environment_;
        environment.insert("ZORVIK_PEER_LIMITS", "wait=300");
        auto ours = start({"secret"}, environment);
        EXPECT_EQ(ours->finish(), 1);
        EXPECT_TRUE(ours->errors().contains("could not be reached")) << ours->errors().constData();
        planted->kill();
        EXPECT_EQ(planted->output(), "") << "our start sent to their listener";
    }
    {
        SCOPED_TRACE("our lock file, where they can reach it, cannot be opened by them to lock it");
        auto running = startRunning();
        for (QString folder = lockFile_; folder != profile_.path();) {
            folder = QFileInfo(folder).path();
            ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0755), 0);
        }
        for (const QString& mode : {QString("write"), QString("read")}) {
            const QStringList lock = commandAs({"--reuid", other, "--regid", other, "--clear-groups"},
                                               TestSupport::testProgram("peer_child"), {"lock", lockFile_, mode});
            TestSupport::ChildProgram theirs(lock.first(), lock.mid(1));
            EXPECT_EQ(theirs.finish(), 2) << mode.toStdString() << ": " << theirs.output().constData();
        }
        expectReachable(*running);
        stop(*running);
    }
}

// What cannot be the lock file is replaced; where the start still cannot go
// on, it says why on stderr.
TEST_F(HelperProgram, UnusableLockFileIsMadeAgainAndOneThatCannotBeMadeIsSaid)
{
    {
        SCOPED_TRACE("a folder at the lock file's name");
        QFile::remove(lockFile_);
        ASSERT_TRUE(QDir().mkpath(lockFile_ + "/inside"));
        auto running = startRunning();
        expectReachable(*running);
        stop(*running);
        EXPECT_TRUE(QFileInfo(lockFile_).isFile());
    }
    {
        SCOPED_TRACE("a folder where the lock file cannot be made");
        TestSupport::OrdinaryUser user;
        const QString why = runAs(user);
        if (!why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        const QByteArray data = QFile::encodeName(QFileInfo(lockFile_).path());
        QFile::remove(lockFile_);
        ASSERT_EQ(::chmod(data.constData(), 0500), 0);
        auto helper = start({"hello"});
        EXPECT_EQ(helper->finish(), 1);
        EXPECT_EQ(helper->errors(),
                  "Zorvik Music Helper: cannot open " + QFile::encodeName(lockFile_) + " to find the running helper\n");
        ::chmod(data.constData(), 0755);
    }
}

class HelperProgramWithService : public HelperProgram {
protected:
    void SetUp() override
    {
        if (!privateNetworkFailure.empty())
            GTEST_SKIP() << "needs a private network with the upload host on loopback: " << privateNetworkFailure;
        HelperProgram::SetUp();
        ASSERT_TRUE(certificates_.isValid());
        const StandIn::TestCertificates files =
            StandIn::makeTestCertificates(certificates_.path().toStdString(), {ZORVIK_UPLOAD_HOST}, {"127.0.0.1"});
        StandIn::Options options;
        options.certificateFile = files.certificateFile;
        options.privateKeyFile = files.privateKeyFile;
        options.port = uploadPort();
        server_ = std::make_unique<StandIn::Server>(options);
        environment_.insert("SSL_CERT_FILE", QString::fromStdString(files.caFile));
    }

    QTemporaryDir certificates_;
    std::unique_ptr<StandIn::Server> server_;
};

TEST_F(HelperProgramWithService, FirstPassUploadsAndDeletesWhatTheServiceAccepted)
{
    const QStringList logNames{"ZorvikMusic-v9.5.2.2478-240102-030405.log",
                               "ZorvikMusicMigrator-v9.5.2.2478-240102-030410.log"};
    ASSERT_TRUE(QDir().mkpath(logs()));
    ASSERT_TRUE(QDir().mkpath(crashReports()));
    for (const QString& name : logNames) {
        QFile file(logs() + "/" + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("240102:030405 ZorvikMusic : I player : trackStarted\r\n");
    }
    QFile dump(crashReports() + "/5f0c2b9e.dmp");
    ASSERT_TRUE(dump.open(QIODevice::WriteOnly));
    dump.write(QByteArray(4096, 'd'));
    dump.close();

    // No other start meanwhile: its own first pass would hold the same files.
    auto running = start();
    EXPECT_TRUE(server_->waitForRequests(3, std::chrono::seconds(60)));
    EXPECT_TRUE(waitUntil([&] {
        return QDir(logs()).entryList({"ZorvikMusic*-v9*-2401*.log"}, QDir::Files).isEmpty()
               && !QFile::exists(crashReports() + "/5f0c2b9e.dmp");
    }));
    for (const StandIn::ReceivedRequest& request : server_->requests()) {
        const std::string host = std::string("\r\nHost: ") + ZORVIK_UPLOAD_HOST + "\r\n";
        EXPECT_NE(request.bytes.find(host), std::string::npos) << "the Host header names the host alone";
        EXPECT_EQ(request.bytes.find(std::string(ZORVIK_UPLOAD_HOST) + ":"), std::string::npos);
    }
    stop(*running);
}

TEST_F(HelperProgramWithService, ForwarderEndsWithItsCodeWhileItsUploadsAreInFlight)
{
    // Each start's first pass hands every log to its File Upload thread; the
    // forwarder returns while that thread makes its TLS context, connects or
    // waits on the stalled service.
    server_->setReplies({}, StandIn::Reply{StandIn::Behaviour::Stall, 200});
    auto running = startRunning();
    ASSERT_TRUE(QDir().mkpath(logs()));
    for (int round = 0; round < 10; ++round) {
        QFile file(logs() + QString("/ZorvikMusic-v9.5.2.2478-240102-0304%1.log").arg(round, 2, 10, QChar('0')));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(100000, 'l'));
        file.close();
        auto forwarder = start({"hello"});
        EXPECT_EQ(forwarder->finish(), 0);
        const QByteArray errors = forwarder->errors();
        EXPECT_EQ(errors.toStdString(), "");
    }
    stop(*running);
}

// Another local user: their helper neither blocks ours nor receives its
// messages, even when pointed at our runtime folder.
TEST_F(HelperProgram, AnotherUserCanNeitherBlockNorReceive)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    const TestSupport::OrdinaryUser other;
    if (!other.ok())
        GTEST_SKIP() << other.why().toStdString();

    // Their own profile and program folder, theirs alone.
    QTemporaryDir theirs;
    ASSERT_TRUE(theirs.isValid());
    const QString root = theirs.path();
    // They must reach it: a private temporary folder above it keeps them out.
    for (QDir up(root); up.cdUp();) {
        struct stat folder = {};
        if (::stat(QFile::encodeName(up.path()).constData(), &folder) == 0 && !(folder.st_mode & S_IXOTH))
            GTEST_SKIP() << up.path().toStdString() << " cannot be searched by another user";
    }
    for (const char* folder : {"home/.local/share", "home/.config", "tmp", "bin"})
        ASSERT_TRUE(QDir().mkpath(root + "/" + folder));
    ASSERT_EQ(
        ::link(QFile::encodeName(helper()).constData(), QFile::encodeName(root + "/bin/" + helperName).constData()), 0);
    ASSERT_TRUE(QFile::copy(path("bin/" + productExecutable), root + "/bin/" + productExecutable));
    ASSERT_TRUE(other.own(root + "/home") && other.own(root + "/tmp"));
    ::chmod(QFile::encodeName(root).constData(), 0755);
    QProcessEnvironment environment = environment_;
    environment.insert("HOME", root + "/home");
    environment.insert("XDG_DATA_HOME", root + "/home/.local/share");
    environment.insert("XDG_CONFIG_HOME", root + "/home/.config");
    environment.insert("XDG_CACHE_HOME", root + "/home/.cache");
    environment.insert("TMPDIR", root + "/tmp");
    // Pointed at our runtime folder, which is not theirs: they fall back to their own.
    environment.insert("XDG_RUNTIME_DIR", path("run"));
    const QString program = root + "/bin/" + helperName;

    Helper theirFirst(commandAs(other.setprivArguments(), program, {}), environment);
    // Their lock file in their own Data folder, held: they run.
    const auto theirLockHeld = [&] {
        const QDir data(root + "/home/.local/share/Zorvik Music/Data");
        for (const QString& name : data.entryList({"*-lockfile"}, QDir::Files)) {
            if (Tellan::Platform::FileShare::native().isInUse(Tellan::LongPath::fromText(data.filePath(name))))
                return true;
        }
        return false;
    };
    ASSERT_TRUE(waitUntil([&] { return theirLockHeld() || !theirFirst.running(); }));
    auto probeTheirs = [&] {
        Helper probe(commandAs(other.setprivArguments(), program, {"probe"}), environment);
        return probe.finish();
    };
    EXPECT_EQ(probeTheirs(), 0);
    EXPECT_TRUE(theirFirst.running()) << theirFirst.errors().constData();

    auto ours = startRunning();
    expectReachable(*ours);
    stop(*ours);
    EXPECT_TRUE(theirFirst.running()) << "our --kill does not reach them";

    Helper theirKill(commandAs(other.setprivArguments(), program, {"--kill"}), environment);
    EXPECT_EQ(theirKill.finish(), 0);
    EXPECT_EQ(theirFirst.finish(), 0);
}

} // namespace
