// What the report pass deletes when others act on its files meanwhile: a
// file replaced, appended to or linked while it is sent, one whose writers
// cannot be told, one another helper sends; and the helper's log under a home
// folder so long that its archived names pass the kernel's path limit.

#include "QueueFixture.h"

#include "ChildProgram.h"
#include "Printers.h"
#include "ScopedEnvironment.h"
#include "WaitUntil.h"

#include "Foundation/ProductConstants.h"
#include "LongPath/FileInUse.h"
#include "LongPath/LongPath.h"
#include "Platform/FileShare.h"
#include "Platform/Platform.h"
#include "ScriptedFileShare.h"
#include "SingleApplication/QtLocalPeer.h"
#include "VykReporter.h"

#include <QDeadlineTimer>
#include <QProcessEnvironment>
#include <QThread>

#include <gmock/gmock.h>

#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

using namespace QueueTests;
using Tellan::VykReporter;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::SizeIs;

namespace {

void writeBytes(const QString& path, char byte, int count)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(QByteArray(count, byte)), count);
}

// Bytes of the files' contents that no request head holds.
const char fileByte = '\x01';
const char newByte = '\x02';
const char addedByte = '\x03';

qint64 sizeOf(const QString& path) { return QFileInfo(path).size(); }

// The file bytes a request carried: how many of `byte` its body holds.
std::size_t countIn(const StandIn::ReceivedRequest& request, char byte)
{
    return std::size_t(std::count(request.bytes.begin(), request.bytes.end(), byte));
}

} // namespace

// The real reporter and queue in this process; the stand-in lets a test act
// once a request has arrived whole and before its reply goes out.
class ReporterSafety : public QueueTest {
protected:
    void SetUp() override
    {
        QueueTest::SetUp();
        if (HasFatalFailure())
            return;
        StandIn::Options standIn;
        standIn.certificateFile = certificates.certificateFile;
        standIn.privateKeyFile = certificates.privateKeyFile;
        standIn.onRequest = [this](std::size_t index, const StandIn::ReceivedRequest& request, const StandIn::Reply&) {
            // Called under the lock: once onRequest has replaced it, no call
            // of the one before is still running.
            std::lock_guard<std::mutex> lock(mutex);
            if (beforeReply && request.complete)
                beforeReply(index);
        };
        server = std::make_unique<StandIn::Server>(standIn);
    }
    void TearDown() override
    {
        // Its thread calls beforeReply, which goes before the base's server.
        server.reset();
        if (writer >= 0)
            ::close(writer);
    }

    // Ends the calls of the test's act when the test body ends, also through
    // an assertion, before the locals it may use go.
    class Unhook {
    public:
        explicit Unhook(ReporterSafety& test) : test_(test) {}
        Unhook(const Unhook&) = delete;
        Unhook& operator=(const Unhook&) = delete;
        ~Unhook() { test_.onRequest(nullptr); }

    private:
        ReporterSafety& test_;
    };

    void onRequest(std::function<void(std::size_t)> act)
    {
        std::lock_guard<std::mutex> lock(mutex);
        beforeReply = std::move(act);
    }

    std::unique_ptr<VykReporter> makeReporter() { return std::unique_ptr<VykReporter>(new VykReporter(options())); }
    static void runPass(VykReporter& reporter) { ASSERT_TRUE(QMetaObject::invokeMethod(&reporter, "timerUpdate")); }

    std::size_t outcomeCount() const
    {
        return records("I", "VykReporter", "logUploadSuccess").size()
               + records("E", "VykReporter", "LogUploadFailed").size();
    }
    bool waitForOutcomes(std::size_t count)
    {
        return pumpUntil([&] { return outcomeCount() >= count; }, std::chrono::seconds(60));
    }

    std::mutex mutex;
    std::function<void(std::size_t)> beforeReply;
    // Opened and closed on the stand-in's thread, closed last by TearDown.
    std::atomic<int> writer{-1};
};

class ReporterSafetyReplies : public ReporterSafety, public testing::WithParamInterface<int> {};

TEST_P(ReporterSafetyReplies, FileReplacedWhileItsReplyIsHeldBackStaysAndIsSentNext)
{
    const int status = GetParam();
    server->setReplies({{StandIn::Behaviour::Status, status}});
    const QString sent = logs() + "/ZorvikMusic-v1-240102-030401.log";
    writeBytes(sent, fileByte, 30000);
    const QString replacement = logs() + "/new.tmp";
    writeBytes(replacement, newByte, 555);
    const Unhook unhook(*this);
    onRequest([sent, replacement](std::size_t index) {
        if (index == 0) {
            ASSERT_EQ(::rename(QFile::encodeName(replacement).constData(), QFile::encodeName(sent).constData()), 0);
        }
    });

    const auto reporter = makeReporter();
    ASSERT_TRUE(waitForOutcomes(1));
    ASSERT_TRUE(waitUntilIdle(reporter->uploader()));
    EXPECT_EQ(sizeOf(sent), 555);
    EXPECT_EQ(QDir(logs()).entryList(QDir::Files | QDir::Hidden), QStringList{QFileInfo(sent).fileName()});
    EXPECT_THAT(records("W", "VykReporter", "logFileKept"),
                testing::ElementsAre(HasSubstr("name = " + sent.toStdString() + " , reason = replaced : line ")));
    EXPECT_THAT(records("E", "VykReporter", "logFileDeletionError"), IsEmpty());

    // The next pass sends the new file whole, and deletes it after its 200.
    onRequest(nullptr);
    runPass(*reporter);
    ASSERT_TRUE(waitForOutcomes(2));
    const auto requests = server->requests();
    ASSERT_THAT(requests, SizeIs(2));
    EXPECT_EQ(countIn(requests[0], fileByte), 30000u);
    EXPECT_EQ(countIn(requests[1], newByte), 555u);
    EXPECT_EQ(countIn(requests[1], fileByte), 0u);
    EXPECT_FALSE(QFile::exists(sent));
}

INSTANTIATE_TEST_SUITE_P(AcceptedOrRefused, ReporterSafetyReplies, testing::Values(200, 403),
                         [](const testing::TestParamInfo<int>& info) { return "Status" + std::to_string(info.param); });

struct WriterCase {
    const char* name;
    // Bytes the writer appends once the service has the request.
    int appended;
    bool closedBeforeReply;
    const char* reason;
};

class ReporterSafetyWriters : public ReporterSafety, public testing::WithParamInterface<WriterCase> {};

TEST_P(ReporterSafetyWriters, FileWrittenDuringItsUploadIsKeptThenSentWhole)
{
    const WriterCase c = GetParam();
    const QString dump = crashReports() + "/growing.dmp";
    writeBytes(dump, fileByte, 100000);
    const Unhook unhook(*this);
    onRequest([this, dump, c](std::size_t index) {
        if (index != 0)
            return;
        // Its owner opens it once the service has the request.
        const int fd = ::open(QFile::encodeName(dump).constData(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        writer = fd;
        const std::string more(std::size_t(c.appended), addedByte);
        ASSERT_EQ(::write(fd, more.data(), more.size()), ssize_t(more.size()));
        if (c.closedBeforeReply) {
            writer = -1;
            ::close(fd);
        }
    });

    const auto reporter = makeReporter();
    ASSERT_TRUE(waitForOutcomes(1));
    ASSERT_TRUE(waitUntilIdle(reporter->uploader()));
    EXPECT_EQ(sizeOf(dump), 100000 + c.appended);
    // Back under its own name, nothing left aside.
    EXPECT_EQ(QDir(crashReports()).entryList(QDir::Files | QDir::Hidden), QStringList{"growing.dmp"});
    EXPECT_THAT(records("W", "VykReporter", "logFileKept"),
                testing::ElementsAre(HasSubstr("name = " + dump.toStdString() + " , reason = " + c.reason + " : ")));

    onRequest(nullptr);
    const int open = writer.exchange(-1);
    if (open >= 0)
        ::close(open);
    runPass(*reporter);
    ASSERT_TRUE(waitForOutcomes(2));
    const auto requests = server->requests();
    ASSERT_THAT(requests, SizeIs(2));
    EXPECT_EQ(countIn(requests[0], fileByte), 100000u);
    EXPECT_EQ(countIn(requests[1], fileByte), 100000u);
    EXPECT_EQ(countIn(requests[1], addedByte), std::size_t(c.appended));
    EXPECT_FALSE(QFile::exists(dump));
}

INSTANTIATE_TEST_SUITE_P(Writer, ReporterSafetyWriters,
                         testing::Values(WriterCase{"AppendsAndKeepsItOpen", 5000, false, "changed"},
                                         WriterCase{"AppendsAndClosesBeforeTheReply", 5000, true, "changed"},
                                         WriterCase{"OnlyHoldsItOpen", 0, false, "openForWriting"}),
                         [](const testing::TestParamInfo<WriterCase>& info) { return std::string(info.param.name); });

TEST_F(ReporterSafety, FileWhoseWritersCannotBeToldGoesOnlyOnceItStoodUnchangedFromOnePassToTheNext)
{
    // As for a file of another owner: no lease can tell its writers.
    TestSupport::ScriptedFileShare share;
    share.writersUnknown = true;
    const Tellan::Platform::ScopedInstall<Tellan::Platform::FileShare> installed(&share);
    const Unhook unhook(*this);
    const QString log = logs() + "/ZorvikMusicInstaller-v1-240102-030401.log";
    writeBytes(log, fileByte, 1000);
    const QString empty = logs() + "/ZorvikMusic-v1-240102-030402.log";
    writeBytes(empty, fileByte, 0);

    // First seen: neither sent nor, when empty, deleted.
    const auto reporter = makeReporter();
    ASSERT_TRUE(waitForOutcomes(1));
    EXPECT_EQ(server->connectionCount(), 0u);
    EXPECT_THAT(records("W", "OpsFileUploader", "UploadNotStarted"),
                testing::ElementsAre(HasSubstr("reason = notQuiet : line ")));
    EXPECT_TRUE(QFile::exists(empty));
    EXPECT_THAT(records("W", "VykReporter", "logFileKept"),
                testing::ElementsAre(HasSubstr("name = " + empty.toStdString() + " , reason = notQuiet : line ")));

    // The next pass finds both as they were: sent, or deleted when empty.
    // Written during the upload, the sent one is kept.
    onRequest([log](std::size_t index) {
        if (index != 0)
            return;
        QFile file(log);
        ASSERT_TRUE(file.open(QIODevice::Append));
        ASSERT_EQ(file.write(QByteArray(10, addedByte)), 10);
    });
    runPass(*reporter);
    ASSERT_TRUE(waitForOutcomes(2));
    ASSERT_TRUE(waitUntilIdle(reporter->uploader()));
    EXPECT_FALSE(QFile::exists(empty));
    EXPECT_EQ(sizeOf(log), 1010);
    EXPECT_THAT(server->requests(), SizeIs(1));

    // Changed since the pass before: not sent.
    onRequest(nullptr);
    runPass(*reporter);
    ASSERT_TRUE(waitForOutcomes(3));
    EXPECT_THAT(server->requests(), SizeIs(1));
    EXPECT_THAT(records("W", "OpsFileUploader", "UploadNotStarted"), SizeIs(2));

    // As it was in the pass before: sent whole and deleted.
    runPass(*reporter);
    ASSERT_TRUE(waitForOutcomes(4));
    const auto requests = server->requests();
    ASSERT_THAT(requests, SizeIs(2));
    EXPECT_EQ(countIn(requests[1], addedByte), 10u);
    EXPECT_FALSE(QFile::exists(log));
    EXPECT_EQ(QDir(logs()).entryList(QDir::Files | QDir::Hidden), QStringList());
}

namespace {

// The numbers of the lines "L<8 digits>" that the requests carried.
std::set<int> linesIn(const std::vector<StandIn::ReceivedRequest>& requests)
{
    std::set<int> lines;
    for (const StandIn::ReceivedRequest& request : requests) {
        const std::string& bytes = request.bytes;
        for (std::size_t at = bytes.find('L'); at != std::string::npos; at = bytes.find('L', at + 1)) {
            if (at + 10 > bytes.size() || bytes[at + 9] != '\n')
                continue;
            const std::string digits = bytes.substr(at + 1, 8);
            if (digits.find_first_not_of("0123456789") == std::string::npos)
                lines.insert(std::stoi(digits));
        }
    }
    return lines;
}

} // namespace

// A program that appends to a dump by its name, as `>>` does, re-creates it
// the moment the removal takes it aside; whatever it wrote is sent, and no
// file is left where no pass looks.
TEST_F(ReporterSafety, DumpAppendedToByNameAcrossTheReplyLosesNoLine)
{
    const Unhook unhook(*this);
    const auto reporter = makeReporter();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const QString dump = crashReports() + QString("/appended-%1.dmp").arg(round);
        const QByteArray name = QFile::encodeName(dump);
        std::atomic<int> written{0};
        std::atomic<bool> stop{false};
        // The appender starts once the service has the request.
        std::mutex gate;
        std::condition_variable raised;
        bool go = false;
        const auto raise = [&](auto& flag) {
            {
                const std::lock_guard<std::mutex> lock(gate);
                flag = true;
            }
            raised.notify_all();
        };
        const auto append = [&](int n) {
            const int fd = ::open(name.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
            if (fd < 0)
                return;
            char line[16];
            std::snprintf(line, sizeof line, "L%08d\n", n);
            if (::write(fd, line, 10) == 10)
                written = n + 1;
            ::close(fd);
        };
        for (int n = 0; n < 100; ++n)
            append(n);
        // From the moment the service has the request until the outcome
        // has been dealt with.
        std::thread appender([&] {
            {
                std::unique_lock<std::mutex> lock(gate);
                raised.wait(lock, [&] { return go || stop; });
            }
            for (int n = written; !stop; n = written)
                append(n);
        });
        const std::size_t first = server->requests().size();
        onRequest([&, first](std::size_t index) {
            if (index != first)
                return;
            raise(go);
            // The reply is held back while the dump grows.
            TestSupport::waitUntil([&] { return written > 2100; });
        });
        const std::size_t before = outcomeCount();
        runPass(*reporter);
        ASSERT_TRUE(waitForOutcomes(before + 1));
        raise(stop);
        appender.join();
        onRequest(nullptr);
        {
            const std::lock_guard<std::mutex> lock(gate);
            EXPECT_TRUE(go) << "the dump was not sent while written";
        }

        // Once its writer is done, passes send what is left, under whatever
        // name it was kept. The outcomes of a pass are posted by the time
        // its queue is idle.
        for (int pass = 0; pass < 10 && !QDir(crashReports()).entryList(QDir::Files | QDir::Hidden).isEmpty(); ++pass) {
            ASSERT_TRUE(waitUntilIdle(reporter->uploader()));
            QCoreApplication::processEvents();
            runPass(*reporter);
        }
        ASSERT_TRUE(waitUntilIdle(reporter->uploader()));
        QCoreApplication::processEvents();
        EXPECT_EQ(QDir(crashReports()).entryList(QDir::Files | QDir::Hidden), QStringList());
        const std::set<int> sent = linesIn(server->requests());
        int missing = 0;
        for (int n = 0; n < written; ++n)
            missing += sent.count(n) == 0 ? 1 : 0;
        EXPECT_EQ(missing, 0) << "of " << written << " lines written";
    }
}

// A removal that its process cannot finish, stopped after each of its steps
// as a killed process would be: the next start gives the file a name again
// and sends it.
struct StopCase {
    const char* name;
    TestSupport::ScriptedFileShare::Step step;
    // Written to the file while it is aside.
    bool changedAside;
    // Whether the next start sends the file again.
    bool sentAgain;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class ReporterSafetyStopped : public ReporterSafety, public testing::WithParamInterface<StopCase> {};

TEST_P(ReporterSafetyStopped, NextStartGivesTheFileItsNameBackAndSendsIt)
{
    using Step = TestSupport::ScriptedFileShare::Step;
    const StopCase c = GetParam();
    const QString dump = crashReports() + "/stopped.dmp";
    writeBytes(dump, fileByte, 3000);
    {
        TestSupport::ScriptedFileShare share;
        share.afterStep = [&](Step step, const boost::filesystem::path& at) {
            if (step == Step::MoveAside && c.changedAside) {
                QFile file(QString::fromStdString(at.string()));
                ASSERT_TRUE(file.open(QIODevice::Append));
                file.write(QByteArray(5, addedByte));
            }
            if (step == c.step)
                share.stopped = true;
        };
        const Tellan::Platform::ScopedInstall<Tellan::Platform::FileShare> installed(&share);
        const auto reporter = makeReporter();
        ASSERT_TRUE(waitForOutcomes(1));
        ASSERT_TRUE(share.stopped);
    }
    const QStringList left = QDir(crashReports()).entryList(QDir::Files | QDir::Hidden);
    EXPECT_FALSE(left.contains("stopped.dmp"));

    const auto next = makeReporter();
    if (c.sentAgain) {
        ASSERT_TRUE(waitForOutcomes(2));
        EXPECT_THAT(records("W", "VykReporter", "logFileKept"),
                    testing::Contains(HasSubstr("function = Tellan>VykReporter>recordKept , name = "
                                                + dump.toStdString() + " , reason = interrupted : line ")));
        const auto requests = server->requests();
        ASSERT_THAT(requests, SizeIs(2));
        EXPECT_EQ(countIn(requests[1], fileByte), 3000u);
        EXPECT_EQ(countIn(requests[1], addedByte), c.changedAside ? 5u : 0u);
    }
    ASSERT_TRUE(waitUntilIdle(next->uploader()));
    QCoreApplication::processEvents();
    EXPECT_EQ(server->requests().size(), c.sentAgain ? 2u : 1u);
    EXPECT_EQ(QDir(crashReports()).entryList(QDir::Files | QDir::Hidden), QStringList());
}

INSTANTIATE_TEST_SUITE_P(
    AfterEachStep, ReporterSafetyStopped,
    testing::Values(StopCase{"MovedAside", TestSupport::ScriptedFileShare::Step::MoveAside, false, true},
                    StopCase{"OpenedUnchanged", TestSupport::ScriptedFileShare::Step::Open, false, true},
                    StopCase{"OpenedChanged", TestSupport::ScriptedFileShare::Step::Open, true, true},
                    StopCase{"Deleted", TestSupport::ScriptedFileShare::Step::Unlink, false, false}),
    [](const testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

// The same with a real process killed between the steps.
TEST_F(ReporterSafety, RemovalKilledBetweenItsStepsLeavesTheFileToTheNextStart)
{
    for (const char* step : {"MoveAside", "Open"}) {
        SCOPED_TRACE(step);
        const QString dump = crashReports() + "/killed.dmp";
        writeBytes(dump, fileByte, 2000);
        TestSupport::ChildProgram removal(TestSupport::testProgram("fileshare_child"), {"remove-stopping", dump, step});
        ASSERT_EQ(removal.nextLine().toStdString(), step);
        removal.kill();
        ASSERT_FALSE(QFile::exists(dump));

        const std::size_t before = outcomeCount();
        const auto reporter = makeReporter();
        ASSERT_TRUE(waitForOutcomes(before + 1));
        EXPECT_EQ(countIn(server->requests().back(), fileByte), 2000u);
        EXPECT_EQ(QDir(crashReports()).entryList(QDir::Files | QDir::Hidden), QStringList());
    }
}

// A removal killed inside a move made of a link and an unlink leaves the
// dump under its own name and aside: it is sent once.
TEST_F(ReporterSafety, DumpLeftUnderItsNameAndAsideIsSentOnce)
{
    const QString dump = crashReports() + "/linked.dmp";
    writeBytes(dump, fileByte, 1500);
    const QString aside = crashReports() + "/" + QString::fromStdString(Tellan::LongPath::asideName("linked.dmp"));
    ASSERT_EQ(::link(QFile::encodeName(dump).constData(), QFile::encodeName(aside).constData()), 0);

    const auto reporter = makeReporter();
    runPass(*reporter);
    ASSERT_TRUE(waitForOutcomes(1));
    ASSERT_TRUE(waitUntilIdle(reporter->uploader()));
    QCoreApplication::processEvents();
    ASSERT_THAT(server->requests(), SizeIs(1));
    EXPECT_EQ(countIn(server->requests()[0], fileByte), 1500u);
    EXPECT_EQ(QDir(crashReports()).entryList(QDir::Files | QDir::Hidden), QStringList());
}

// A name aside is longer than the file's own: a dump of a name too long to
// be carried whole aside still goes once accepted.
TEST_F(ReporterSafety, DumpOfA240ByteNameIsSentOnceThenDeleted)
{
    const QString dump = crashReports() + "/" + QString(236, QLatin1Char('d')) + ".dmp";
    writeBytes(dump, fileByte, 1200);

    const auto reporter = makeReporter();
    ASSERT_TRUE(waitForOutcomes(1));
    ASSERT_TRUE(waitUntilIdle(reporter->uploader()));
    QCoreApplication::processEvents();
    EXPECT_EQ(QDir(crashReports()).entryList(QDir::Files | QDir::Hidden), QStringList());
    runPass(*reporter);
    ASSERT_TRUE(waitUntilIdle(reporter->uploader()));
    QCoreApplication::processEvents();
    ASSERT_THAT(server->requests(), SizeIs(1));
    EXPECT_EQ(countIn(server->requests()[0], fileByte), 1200u);
    EXPECT_THAT(records("E", "VykReporter", "logFileDeletionError"), IsEmpty());
}

// A dump left aside under a name without its own is sent under a dump
// name; a file so left in Logs stays for the pruning, since it may be any
// log.
TEST_F(ReporterSafety, DumpLeftAsideWithoutItsNameIsSentUnderADumpName)
{
    writeBytes(crashReports() + "/.zorvik-removing-77-3", fileByte, 1500);
    writeBytes(logs() + "/.zorvik-removing-77-4", fileByte, 10);

    const auto reporter = makeReporter();
    ASSERT_TRUE(waitForOutcomes(1));

    EXPECT_THAT(records("W", "VykReporter", "logFileKept"),
                testing::Contains(HasSubstr("name = " + crashReports().toStdString()
                                            + "/zorvik-removing-77-3.dmp , reason = interrupted : line ")));
    ASSERT_THAT(server->requests(), SizeIs(1));
    EXPECT_EQ(countIn(server->requests()[0], fileByte), 1500u);
    ASSERT_TRUE(waitUntilIdle(reporter->uploader()));
    QCoreApplication::processEvents();
    EXPECT_EQ(QDir(crashReports()).entryList(QDir::Files | QDir::Hidden), QStringList());
    EXPECT_EQ(QDir(logs()).entryList(QDir::Files | QDir::Hidden), QStringList{".zorvik-removing-77-4"});
}

// Someone takes the name while the file is aside: it stays, under another
// name of its kind that the log gives, and the next pass sends both.
TEST_F(ReporterSafety, FileKeptWhileItsNameWasTakenIsKeptUnderAnotherDumpName)
{
    using Step = TestSupport::ScriptedFileShare::Step;
    const QString dump = crashReports() + "/taken.dmp";
    const QString kept = crashReports() + "/taken-kept1.dmp";
    writeBytes(dump, fileByte, 3000);
    TestSupport::ScriptedFileShare share;
    bool once = true;
    share.afterStep = [&](Step step, const boost::filesystem::path& at) {
        if (step != Step::MoveAside || !once)
            return;
        once = false;
        QFile file(QString::fromStdString(at.string()));
        ASSERT_TRUE(file.open(QIODevice::Append));
        file.write(QByteArray(5, addedByte));
        writeBytes(dump, newByte, 700);
    };
    const Tellan::Platform::ScopedInstall<Tellan::Platform::FileShare> installed(&share);
    const auto reporter = makeReporter();
    ASSERT_TRUE(waitForOutcomes(1));
    EXPECT_THAT(records("W", "VykReporter", "logFileKept"),
                testing::ElementsAre(HasSubstr("W VykReporter : logFileKept : function = Tellan>VykReporter>recordKept"
                                               " , keptAs = "
                                               + kept.toStdString() + " , name = " + dump.toStdString()
                                               + " , reason = changed : line ")));
    EXPECT_EQ(sizeOf(kept), 3005);
    EXPECT_EQ(sizeOf(dump), 700);

    runPass(*reporter);
    ASSERT_TRUE(waitForOutcomes(3));
    const auto requests = server->requests();
    ASSERT_THAT(requests, SizeIs(3));
    EXPECT_EQ(countIn(requests[1], fileByte) + countIn(requests[2], fileByte), 3000u);
    EXPECT_EQ(countIn(requests[1], newByte) + countIn(requests[2], newByte), 700u);
    EXPECT_EQ(QDir(crashReports()).entryList(QDir::Files | QDir::Hidden), QStringList());
}

// A file the pass cannot delete is met again by every pass: told once.
TEST_F(ReporterSafety, HelperArchiveThatCannotBeDeletedIsToldOncePerRun)
{
    const QString archive = logs() + "/ZorvikMusicHelper-v1-240102-030401.log";
    writeBytes(archive, fileByte, 10);
    TestSupport::ScriptedFileShare share;
    share.stopped = true;
    const Tellan::Platform::ScopedInstall<Tellan::Platform::FileShare> installed(&share);
    const auto reporter = makeReporter();
    runPass(*reporter);
    runPass(*reporter);
    EXPECT_TRUE(QFile::exists(archive));
    EXPECT_THAT(records("W", "VykReporter", "logFileKept"),
                testing::ElementsAre(HasSubstr("name = " + archive.toStdString() + " , reason = failed : line ")));
}

TEST_F(ReporterSafety, LinksNamedLikeLogsOrDumpsAreNeitherSentNorDeleted)
{
    const QString target = folder.filePath("elsewhere.txt");
    writeBytes(target, 'S', 100);
    const QStringList links = {
        logs() + "/ZorvikMusic-v1-240102-030401.log",
        logs() + "/ZorvikMusicHelper-v1-240102-030401.log",
        crashReports() + "/linked.dmp",
    };
    for (const QString& link : links)
        ASSERT_TRUE(QFile::link(target, link));
    const QString zero = logs() + "/ZorvikMusic-v1-240102-030402.log";
    ASSERT_TRUE(QFile::link("/dev/zero", zero));

    const auto reporter = makeReporter();
    ASSERT_TRUE(waitUntilIdle(reporter->uploader()));
    // Outcomes of anything queued would be posted by now.
    QCoreApplication::processEvents();
    EXPECT_EQ(server->connectionCount(), 0u);
    for (const QString& link : links + QStringList{zero}) {
        EXPECT_TRUE(QFileInfo(link).isSymLink()) << link.toStdString();
        EXPECT_THAT(records("W", "VykReporter", "symbolicLinkSkipped"),
                    testing::Contains(HasSubstr("name = " + link.toStdString() + " : line ")));
    }
    EXPECT_EQ(sizeOf(target), 100);
    EXPECT_THAT(records("E", "VykReporter", "LogUploadFailed"), IsEmpty());
    EXPECT_THAT(records("E", "OpsFileUpload", "logFileEmpty"), IsEmpty());
}

TEST_F(ReporterSafety, UploadOpensNoLinkPutAtTheNameAfterTheListing)
{
    const QString target = folder.filePath("elsewhere.txt");
    writeBytes(target, 'S', 100);
    const QString link = logs() + "/ZorvikMusic-v1-240102-030401.log";
    ASSERT_TRUE(QFile::link(target, link));
    const UploadTests::Outcome outcome = upload(link);
    EXPECT_FALSE(outcome.started);
    EXPECT_EQ(server->connectionCount(), 0u);
    EXPECT_THAT(records("E", "OpsFileUpload", "cannotOpenLogFile"), SizeIs(1));
}

TEST_F(ReporterSafety, FileAnotherHelperIsSendingIsNoFailedUpload)
{
    const QString log = logs() + "/ZorvikMusic-v1-240102-030401.log";
    writeBytes(log, 'A', 100);
    // Another helper process holds it while it sends it.
    TestSupport::ChildProgram other(TestSupport::testProgram("fileshare_child"), {"hold", log});
    ASSERT_EQ(other.nextLine(), "ready");

    const auto reporter = makeReporter();
    ASSERT_TRUE(pumpUntil([&] { return !records("W", "OpsFileUploader", "UploadNotStarted").empty(); }));
    ASSERT_TRUE(waitUntilIdle(reporter->uploader()));
    QCoreApplication::processEvents();
    EXPECT_THAT(records("W", "OpsFileUploader", "UploadNotStarted"),
                testing::ElementsAre(HasSubstr("reason = inUse : line ")));
    EXPECT_THAT(sink->linesContaining(" : E VykReporter : "), IsEmpty());
    EXPECT_THAT(sink->linesContaining(" : E OpsFileUploader : "), IsEmpty());
    EXPECT_TRUE(QFile::exists(log));
    other.closeInput();
    EXPECT_EQ(other.finish(), 0);
}

namespace {

// Removes a folder and all below it, however long its paths: each step is
// relative to the descriptor of its folder.
void removeTreeAt(int parent, const char* name)
{
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        ::unlinkat(parent, name, 0);
        return;
    }
    if (DIR* dir = ::fdopendir(fd)) {
        std::vector<std::string> entries;
        while (const dirent* entry = ::readdir(dir)) {
            const std::string entryName = entry->d_name;
            if (entryName != "." && entryName != "..")
                entries.push_back(entryName);
        }
        for (const std::string& entry : entries)
            removeTreeAt(::dirfd(dir), entry.c_str());
        ::closedir(dir);
    } else {
        ::close(fd);
    }
    ::unlinkat(parent, name, AT_REMOVEDIR);
}

// The contents of every file of a folder, read relative to its descriptor.
std::vector<QByteArray> filesIn(const QString& folder)
{
    std::vector<QByteArray> contents;
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (!dir)
        return contents;
    while (const dirent* entry = ::readdir(dir)) {
        const int file = ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_CLOEXEC);
        struct stat info = {};
        if (file < 0)
            continue;
        if (::fstat(file, &info) == 0 && S_ISREG(info.st_mode)) {
            QFile read;
            if (read.open(file, QIODevice::ReadOnly))
                contents.push_back(read.readAll());
        }
        ::close(file);
    }
    ::closedir(dir);
    return contents;
}

using TestSupport::waitUntil;

} // namespace

// The real helper under a home folder whose Logs folder lies within the
// kernel's path limit while the archived names in it do not.
class LongHome : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(base.isValid());
        // The current log's path ends 6 bytes short of the limit; an archived
        // name is some 25 bytes longer.
        const QString tail = "/.local/share/Zorvik Music/Logs/ZorvikMusicHelper.log";
        home = base.path() + "/home";
        const int wanted = PATH_MAX - 6 - tail.size();
        while (home.size() < wanted)
            home += "/" + QString(std::min(200, wanted - int(home.size()) - 1), QLatin1Char('h'));
        ASSERT_EQ(home.size() + tail.size(), PATH_MAX - 6);
        for (const QString& folder : {home + "/.local/share", home + "/.config", home + "/.cache"})
            ASSERT_TRUE(QDir().mkpath(folder));
        ASSERT_TRUE(QDir().mkpath(base.path() + "/run"));
        ASSERT_EQ(::chmod(QFile::encodeName(base.path() + "/run").constData(), 0700), 0);

        environment = QProcessEnvironment::systemEnvironment();
        environment.insert("HOME", home);
        environment.insert("XDG_DATA_HOME", home + "/.local/share");
        environment.insert("XDG_CONFIG_HOME", home + "/.config");
        environment.insert("XDG_CACHE_HOME", home + "/.cache");
        environment.insert("XDG_RUNTIME_DIR", base.path() + "/run");
        environment.remove("TMPDIR");

        // The lock file as the helpers name it.
        const TestSupport::ScopedEnvironment data("XDG_DATA_HOME", home + "/.local/share");
        lockFile = QtLocalPeer(nullptr, QString::fromUtf8(Tellan::Constants::helperApplicationName)).lockFileName();
    }
    void TearDown() override
    {
        // Qt cannot remove what lies past the limit.
        const int fd = ::open(QFile::encodeName(base.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            removeTreeAt(fd, "home");
            ::close(fd);
        }
    }

    QString logs() const { return home + "/.local/share/Zorvik Music/Logs"; }

    // The helper, found beside the product in a folder of its own.
    QString install(const QString& name)
    {
        const QString bin = base.path() + "/" + name;
        EXPECT_TRUE(QDir().mkpath(bin));
        const QString helper = bin + "/zorvik-music-helper";
        if (!QFile::exists(helper)) {
            EXPECT_TRUE(QFile::copy(ZORVIK_TEST_BIN_DIR "/zorvik-music-helper", helper));
        }
        const QString product = bin + "/" + QString::fromUtf8(Tellan::Constants::productName) + ".exe";
        QFile file(product);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\nexit 0\n");
        file.close();
        EXPECT_EQ(::chmod(QFile::encodeName(product).constData(), 0755), 0);
        return helper;
    }

    bool lockHeld() const
    {
        return Tellan::Platform::FileShare::native().isInUse(Tellan::LongPath::fromText(lockFile));
    }

    // Starts the helper, waits until it runs and answers, then stops it.
    void runOnce(const QString& helper)
    {
        TestSupport::ChildProgram running(helper, {}, environment);
        ASSERT_TRUE(running.started());
        ASSERT_TRUE(waitUntil([&] { return lockHeld() || !running.running(); }));
        TestSupport::ChildProgram probe(helper, {"ready?"}, environment);
        ASSERT_EQ(probe.finish(), 0) << probe.errors().constData();
        TestSupport::ChildProgram kill(helper, {"--kill"}, environment);
        EXPECT_EQ(kill.finish(), 0);
        EXPECT_EQ(running.finish(), 0) << running.errors().constData();
        ASSERT_TRUE(waitUntil([&] { return !lockHeld(); }));
    }

    QTemporaryDir base;
    QString home;
    QString lockFile;
    QProcessEnvironment environment;
};

TEST_F(LongHome, SecondRunsLinesAreInItsLog)
{
    runOnce(install("first"));
    const QString second = install("second");
    runOnce(second);
    const QByteArray secondsLine =
        " : I helper : settingTellanPath : function = Tellan>HelperApp>setTellanPath , path = "
        + QFile::encodeName(QFileInfo(second).path()) + " : line ";
    bool found = false;
    for (const QByteArray& content : filesIn(logs()))
        found = found || content.contains(secondsLine);
    EXPECT_TRUE(found) << "no log of the second run in " << logs().size() << " bytes of Logs path";
}

TEST_F(LongHome, ProductLogAndDumpWhosePathsPassTheLimitAreSentAndDeleted)
{
    const StandIn::TestCertificates certificates =
        StandIn::makeTestCertificates(base.path().toStdString(), {"localhost"}, {"127.0.0.1"});
    StandIn::Options options;
    options.certificateFile = certificates.certificateFile;
    options.privateKeyFile = certificates.privateKeyFile;
    StandIn::Server server(options);

    const QString dumps = home + "/.local/share/Zorvik Music/User Data/Crashpad/reports";
    ASSERT_TRUE(QDir().mkpath(logs()));
    ASSERT_TRUE(QDir().mkpath(dumps));
    const QStringList files = {logs() + "/ZorvikMusic-v1-240102-030401.log", dumps + "/long.dmp"};
    for (const QString& file : files) {
        const QString near = base.filePath("near");
        writeBytes(near, fileByte, 1000);
        Tellan::LongPath::rename(Tellan::LongPath::fromText(near), Tellan::LongPath::fromText(file));
        ASSERT_TRUE(Tellan::LongPath::exists(Tellan::LongPath::fromText(file)));
        ASSERT_GE(file.toUtf8().size(), PATH_MAX);
    }

    TestSupport::ChildProgram pass(TestSupport::testProgram("ReporterPass_child"),
                                   {QString::number(server.port()), QString::fromStdString(certificates.caFile)},
                                   environment);
    ASSERT_EQ(pass.finish(), 0) << pass.errors().constData();
    EXPECT_THAT(receivedNames(server), testing::UnorderedElementsAre("ZorvikMusic-v1-240102-030401.log", "long.dmp"));
    for (const QString& file : files)
        EXPECT_FALSE(Tellan::LongPath::exists(Tellan::LongPath::fromText(file))) << file.size();
    EXPECT_THAT(pass.output().toStdString(), testing::Not(HasSubstr(" : E ")));
}
