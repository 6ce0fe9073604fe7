// The report pass over real folders with the real queue and the stand-in on
// loopback: what is sent, what is deleted, what is kept, and the records.

#include "QueueFixture.h"

#include "VykReporter.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <map>

using namespace QueueTests;
using Tellan::VykReporter;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::UnorderedElementsAreArray;

namespace {

// A fixed base time for put: files given someTime + i are ordered by i, so a larger offset makes a
// newer file, which the pruning tests rely on.
const qint64 someTime = 1600000000;

// The reporter's outcome records so far: one per outcome it was told.
std::size_t outcomeCount(const TestSupport::RecordingSink& sink)
{
    // Sums the two outcome events, spelled as the reporter logs them; waitForOutcomes compares
    // this against how many outcomes a test expects.
    return sink.linesWithEvent("logUploadSuccess").size() + sink.linesWithEvent("LogUploadFailed").size();
}

// Takes its argument by value and returns the sorted copy, so results can be compared with no
// regard to order.
std::vector<std::string> sorted(std::vector<std::string> names)
{
    std::sort(names.begin(), names.end());
    return names;
}

// The files of a folder, hidden ones too, in code-unit order.
std::vector<std::string> namesIn(const QString& folder)
{
    std::vector<std::string> names;
    // Files only, so the "sub" folder is not listed and sub/b.dmp has to be checked on its own;
    // Hidden makes ".dmp" appear.
    for (const QString& name : QDir(folder).entryList(QDir::Files | QDir::Hidden))
        names.push_back(name.toStdString());
    return sorted(names);
}

// A child program of this test's folder, started with the given environment
// changes; empty value: removed.
class Child {
public:
    // The child starts from the test binary folder with the system environment plus these changes,
    // so a locale variable set to "" is removed rather than set empty. Start does not wait:
    // callers use waitForStarted or readLine before relying on the process.
    Child(const char* program, const QStringList& arguments, const std::map<QString, QString>& environment = {})
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const auto& entry : environment) {
            if (entry.second.isEmpty())
                env.remove(entry.first);
            else
                env.insert(entry.first, entry.second);
        }
        process.setProcessEnvironment(env);
        // Keeps standard error out of output, so output holds only the child's printed records and
        // errors can go into failure messages.
        process.setProcessChannelMode(QProcess::SeparateChannels);
        process.start(QString(ZORVIK_TEST_BIN_DIR "/") + program, arguments);
    }
    // A test that fails early would otherwise leave its child running; the kill is waited on for
    // at most 10 s.
    ~Child()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(10000);
        }
    }
    // Waits up to 30 s each time for more data until a whole line is there, then takes only that
    // one line; false on a timeout or a different trimmed line.
    bool readLine(const QByteArray& expected)
    {
        while (!process.canReadLine()) {
            if (!process.waitForReadyRead(30000))
                return false;
        }
        return process.readLine().trimmed() == expected;
    }
    // Exit code, or -1 when it did not end normally in time.
    int finish()
    {
        // A child reading its standard input sees its end instead of waiting for more.
        process.closeWriteChannel();
        const bool finished = process.waitForFinished(120000);
        // Read after the wait, even a failed one, so whatever the child printed is still there for
        // the failure message.
        output = process.readAllStandardOutput().toStdString();
        errors = process.readAllStandardError().toStdString();
        // A timeout, a crash or a kill all give -1 rather than an exit code.
        if (!finished || process.exitStatus() != QProcess::NormalExit)
            return -1;
        return process.exitCode();
    }

    QProcess process;
    std::string output, errors;
};

std::size_t countOf(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    // The search resumes after the end of each match, so matches never overlap: "aa" counts once
    // in "aaa".
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

} // namespace

class Reporter : public QueueTest {
protected:
    // Constructing the reporter is enough to start a pass: the tests send files without calling
    // start or runPass first.
    std::unique_ptr<VykReporter> makeReporter() { return std::unique_ptr<VykReporter>(new VykReporter(options())); }

    bool waitForOutcomes(std::size_t count)
    {
        // Outcome records are counted from the sink, checked until there are at least count of
        // them or 60 s have passed.
        return pumpUntil([&] { return outcomeCount(*sink) >= count; }, std::chrono::seconds(60));
    }

    // Calls the timerUpdate slot by name, as the timer would, so a pass runs now; invokeMethod
    // returns false when no such invokable method exists.
    static void runPass(VykReporter& reporter) { ASSERT_TRUE(QMetaObject::invokeMethod(&reporter, "timerUpdate")); }

    QStringList processArguments() const
    {
        // Port and authority file for ReporterPass_child; one test appends "wait".
        return {QString::number(server->port()), QString::fromStdString(certificates.caFile)};
    }
};

TEST_F(Reporter, PassSendsProductLogsAndCrashDumpsDeletesWhatMustGoAndSkipsTheRest)
{
    // Product logs the pass uploads: each has a known product prefix, a version, a six-digit date,
    // a time and ".log".
    const QStringList sent = {"ZorvikMusicMigrator-v9.5.2.2478-210101-120000.log",
                              "ZorvikMusic-v9.5.2.2478-210101-120000.log", "ZorvikMusicInstaller-v1-210101-120000.log",
                              "ZorvikMusic-renderer-v1-210101-120000.log",
                              "ZorvikBrellin-browser-v1-210101-120000.log"};
    // Kept and logged as skipped: a lowercase prefix, a four-digit date, a ".txt" ending, and a
    // name with no version or date.
    const QStringList skipped = {"zorvikmusic-v1-210101-120000.log", "ZorvikMusic-v1-2101-120000.log",
                                 "ZorvikMusic-v1-210101-120000.txt", "ZorvikMusicHelper.log"};
    for (const QString& name : sent)
        put(logs(), name, 100);
    for (const QString& name : skipped)
        put(logs(), name, 100);
    // Helper logs are neither sent nor reported as skipped, yet they are gone by the end, as are
    // the two empty logs below.
    put(logs(), "ZorvikMusicHelper-v9.5.2.2478-201231-235959.log", 100);
    put(logs(), "ZorvikBrellinHelper-v1-201231-235959.log", 100);
    put(logs(), "ZorvikMusic-v1-210102-120000.log", 0);
    put(logs(), "ZorvikMusicInstaller-v1-210102-120000.log", 0);
    // A hidden ".dmp" counts as a dump; the upper-case ending, the ".tmp" suffix and the subfolder
    // below are all left alone.
    const QStringList dumpsSent = {"a.dmp", ".dmp"};
    for (const QString& name : dumpsSent)
        put(crashReports(), name, 5000);
    for (const char* name : {"a.DMP", "a.dmp.tmp", "sub/b.dmp"})
        put(crashReports(), name, 5000);

    const auto reporter = makeReporter();
    // The outcomes wait for this thread's event loop: until it runs, every
    // sent file is still there.
    ASSERT_TRUE(server->waitForRequests(7, std::chrono::seconds(60)));
    // Every upload is done before the checks, so the file still being there shows deletion waits
    // for the outcome, not for the upload.
    ASSERT_TRUE(waitUntilIdle(reporter->uploader()));
    EXPECT_TRUE(QFile::exists(logs() + "/" + sent[0]));
    EXPECT_EQ(outcomeCount(*sink), 0u);

    // Seven outcomes: five product logs and two dumps.
    ASSERT_TRUE(waitForOutcomes(7));
    std::vector<std::string> expectedSent;
    for (const QString& name : sent + dumpsSent)
        expectedSent.push_back(name.toStdString());
    EXPECT_EQ(sorted(receivedNames(*server)), sorted(expectedSent));
    EXPECT_EQ(namesIn(logs()), sorted({"ZorvikMusic-v1-210101-120000.txt", "ZorvikMusic-v1-2101-120000.log",
                                       "ZorvikMusicHelper.log", "zorvikmusic-v1-210101-120000.log"}));
    EXPECT_EQ(namesIn(crashReports()), sorted({"a.DMP", "a.dmp.tmp"}));
    EXPECT_TRUE(QFile::exists(crashReports() + "/sub/b.dmp"));

    const auto successes = records("I", "VykReporter", "logUploadSuccess");
    ASSERT_EQ(successes.size(), 7u);
    // The name is the whole absolute path.
    EXPECT_EQ(sink->linesContaining(
                      " : I VykReporter : logUploadSuccess : function = Tellan>VykReporter>uploadSuccess , name = "
                      + (logs() + "/" + sent[1]).toStdString() + " : line ")
                  .size(),
              1u);
    EXPECT_EQ(sink->linesContaining("name = " + (crashReports() + "/.dmp").toStdString() + " : line ").size(), 1u);
    std::vector<std::string> skippedNames;
    for (const std::string& line : records("I", "VykReporter", "skippingLogFile")) {
        const std::string key = "filename = ";
        // The filename field runs from its key to the next " , ".
        const std::size_t at = line.find(key) + key.size();
        skippedNames.push_back(line.substr(at, line.find(" , ", at) - at));
        EXPECT_THAT(line, HasSubstr(" , function = Tellan>VykReporter>uploadLogFiles : line "));
    }
    EXPECT_EQ(sorted(skippedNames), sorted({"zorvikmusic-v1-210101-120000.log", "ZorvikMusic-v1-2101-120000.log",
                                            "ZorvikMusic-v1-210101-120000.txt", "ZorvikMusicHelper.log"}));
    EXPECT_EQ(sink->linesWithEvent("LogUploadFailed").size(), 0u);
    EXPECT_EQ(sink->linesWithEvent("logFileDeletionError").size(), 0u);
    // TRACE records are never written.
    EXPECT_EQ(sink->linesContaining("<< UPLOADING >>").size(), 0u);

    // The next pass skips the same files again and sends nothing.
    sink->clear();
    // A second pass on the same reporter, with the records cleared so only its own are counted.
    runPass(*reporter);
    ASSERT_TRUE(waitUntilIdle(reporter->uploader()));
    // Still seven requests in total: nothing already sent comes back, and the skipped files are
    // still not sent.
    EXPECT_EQ(server->requests().size(), 7u);
    EXPECT_EQ(records("I", "VykReporter", "skippingLogFile").size(), 4u);
    // The trailing " , " keeps the count to the name that was skipped, not others that merely
    // begin with it.
    EXPECT_EQ(sink->linesContaining("filename = ZorvikMusicHelper.log , ").size(), 1u);
}

TEST_F(Reporter, OutcomesOtherThanSuccessDeleteOnlyWhatWasRefusedForGood)
{
    struct Case {
        const char* name;
        std::vector<StandIn::Reply> replies;
        // The reporter's records, in order: level letter, component, event, first fields.
        std::vector<std::string> records;
        // Whether the file was still there when each failure had been handled.
        std::vector<bool> keptAfterFailures;
    };
    const std::vector<Case> cases = {
        {"refused",
         {{StandIn::Behaviour::Status, 403}},
         {"I VykReporter : LogFileDiscarded : archivePath =  , function = Tellan>VykReporter>uploadFailure : ",
          "E VykReporter : LogUploadFailed : error = 0 , function = Tellan>VykReporter>uploadFailure , httpCode = 403 , "},
         {false}},
        {"server error, then accepted",
         {{StandIn::Behaviour::Status, 500}, {StandIn::Behaviour::Status, 200}},
         {"E VykReporter : LogUploadFailed : error = 0 , function = Tellan>VykReporter>uploadFailure , httpCode = 500 , ",
          "I VykReporter : logUploadSuccess : function = Tellan>VykReporter>uploadSuccess , "},
         {true}},
        {"dropped, then accepted",
         {{StandIn::Behaviour::DropWithoutClose, 0}, {StandIn::Behaviour::Status, 200}},
         {"E VykReporter : LogUploadFailed : error = -1 , function = Tellan>VykReporter>uploadFailure , httpCode = 0 , ",
          "I VykReporter : logUploadSuccess : function = Tellan>VykReporter>uploadSuccess , "},
         {true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server = startServer(certificates);
        // The listed replies go to the first requests in order; every later request gets 200.
        server->setReplies(c.replies, {StandIn::Behaviour::Status, 200});
        sink->clear();
        const QString path = put(logs(), "ZorvikMusic-v1-210101-120000.log", 10);
        std::vector<bool> keptAfterFailures;
        // The first pass's upload waits until the failure is watched too.
        UploadThreadGate gate;
        const auto reporter = makeReporter();
        // The reporter is declared after keptAfterFailures and path, so it and this connection are
        // destroyed before the references the lambda holds. The gate opens only after this, so the
        // first failure cannot be signalled before it is watched.
        QObject::connect(reporter->uploader().get(), &Tellan::OpsFileUploader::uploadFailure, reporter.get(),
                         [&] { keptAfterFailures.push_back(QFile::exists(path)); });
        gate.open();
        // Outcomes among the expected records: one for "refused", two for the other cases.
        const std::size_t outcomes = std::count_if(c.records.begin(), c.records.end(), [](const std::string& r) {
            return r.find(" : LogUploadFailed : ") != std::string::npos
                   || r.find(" : logUploadSuccess : ") != std::string::npos;
        });
        ASSERT_TRUE(waitForOutcomes(outcomes));
        ASSERT_TRUE(waitUntilIdle(reporter->uploader()));
        // Delivers events still queued after the uploader went idle, so the records and the file
        // state are final.
        QCoreApplication::processEvents();

        std::vector<std::string> seen;
        for (const std::string& line : sink->lines()) {
            if (line.find(" VykReporter : ") != std::string::npos)
                seen.push_back(line);
        }
        ASSERT_EQ(seen.size(), c.records.size());
        for (std::size_t i = 0; i < seen.size(); ++i)
            EXPECT_THAT(seen[i], HasSubstr(c.records[i])) << i;
        EXPECT_THAT(seen.back(), HasSubstr("name = " + path.toStdString() + " : line "));
        // Deleted in every case, the refused file before its failure record.
        EXPECT_FALSE(QFile::exists(path));
        EXPECT_EQ(keptAfterFailures, c.keptAfterFailures);
        // One request per listed reply: no extra retry once the file is accepted or refused.
        EXPECT_EQ(server->requests().size(), c.replies.size());
    }
}

TEST_F(Reporter, FileStillBeingWrittenIsKeptUnsentUntilItsWriterIsDone)
{
    const QString path = put(crashReports(), "writing.dmp", 100);
    // Just created by its writer: empty, but not to be deleted from under it.
    const QString emptyLog = put(logs(), "ZorvikMusic-v1-210101-120000.log", 0);
    // Each child holds its file open and prints "ready"; the reporter must not start until both
    // files are held.
    Child writer("HoldOpen_child", {path});
    Child logWriter("HoldOpen_child", {emptyLog});
    ASSERT_TRUE(writer.readLine("ready"));
    ASSERT_TRUE(logWriter.readLine("ready"));

    const auto reporter = makeReporter();
    // The one outcome is the dump's failure: the held file is not even opened for sending, so no
    // connection is made.
    ASSERT_TRUE(waitForOutcomes(1));
    EXPECT_EQ(server->connectionCount(), 0u);
    EXPECT_TRUE(QFile::exists(path));
    const auto failed = records("E", "VykReporter", "LogUploadFailed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_THAT(failed[0],
                HasSubstr(" : error = 0 , function = Tellan>VykReporter>uploadFailure , httpCode = 0 , name = "
                          + path.toStdString() + " : line "));
    EXPECT_THAT(records("W", "OpsFileUploader", "UploadNotStarted"),
                ElementsAre(HasSubstr("reason = openForWriting : line ")));

    // Unlike the unheld empty logs in the first test, this empty log is kept while its writer
    // holds it.
    EXPECT_TRUE(QFile::exists(emptyLog));

    // Both writers have exited normally, so the next pass finds the files free.
    ASSERT_EQ(writer.finish(), 0);
    ASSERT_EQ(logWriter.finish(), 0);
    runPass(*reporter);
    ASSERT_TRUE(waitForOutcomes(2));
    // The empty log is deleted but never sent.
    EXPECT_THAT(receivedNames(*server), ElementsAre("writing.dmp"));
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_FALSE(QFile::exists(emptyLog));
}

TEST_F(Reporter, CrowdedLogsFolderIsCutToTheHundredNewestBeforeAnythingIsSent)
{
    std::vector<std::string> newest;
    // 150 logs with ages by index; the 100 newest are indexes 50 to 149.
    for (int i = 0; i < 150; ++i) {
        const QString name = QString("ZorvikMusic-v1-210101-%1.log").arg(100000 + i);
        put(logs(), name, 10, someTime + i);
        if (i >= 50)
            newest.push_back(name.toStdString());
    }
    const auto reporter = makeReporter();
    ASSERT_TRUE(waitForOutcomes(100));
    ASSERT_TRUE(waitUntilIdle(reporter->uploader()));
    EXPECT_EQ(sorted(receivedNames(*server)), sorted(newest));
    // Empty afterwards: the 50 oldest were pruned and the 100 others sent and deleted.
    EXPECT_TRUE(namesIn(logs()).empty());
    EXPECT_EQ(sink->linesWithEvent("LogUploadFailed").size(), 0u);
}

TEST_F(Reporter, LinkToALargeNewFileInLogsMakesThePruningDeleteNothing)
{
    // A gigabyte written now, outside the folder, sparse so that it costs
    // no disk.
    const QString large = folder.filePath("large.bin");
    {
        QFile file(large);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // A resize to one gigabyte with nothing written, so the file is sparse.
        ASSERT_TRUE(file.resize(qint64(1) << 30));
    }
    const QString link = logs() + "/large.log";
    ASSERT_TRUE(QFile::link(large, link));
    std::vector<std::string> productLogs;
    for (int i = 0; i < 3; ++i) {
        const QString name = QString("ZorvikMusic-v1-210101-%1.log").arg(120000 + i);
        put(logs(), name, 1000, someTime + i);
        productLogs.push_back(name.toStdString());
    }

    // The pass prunes first; its outcomes wait for this thread's event loop.
    const auto reporter = makeReporter();
    // Checked at once after construction: the pruning has already run, and the product logs must
    // have survived it.
    for (const std::string& name : productLogs)
        ASSERT_TRUE(QFile::exists(logs() + "/" + QString::fromStdString(name))) << name << " was pruned";
    ASSERT_TRUE(waitForOutcomes(productLogs.size()));
    // productLogs is built in ascending name order, so it needs no sorting.
    EXPECT_EQ(sorted(receivedNames(*server)), productLogs);
    EXPECT_EQ(records("I", "VykReporter", "logUploadSuccess").size(), productLogs.size());
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    EXPECT_EQ(QFileInfo(large).size(), qint64(1) << 30);
    // The link is neither sent nor pruned, and its target keeps its full size.
    EXPECT_EQ(namesIn(logs()), std::vector<std::string>{"large.log"});
}

TEST_F(Reporter, TimerRepeatsEveryFiveMinutesWhileStarted)
{
    const auto reporter = makeReporter();
    QTimer* timer = reporter->findChild<QTimer*>();
    ASSERT_NE(timer, nullptr);
    EXPECT_FALSE(timer->isActive());
    reporter->start();
    EXPECT_TRUE(timer->isActive());
    EXPECT_FALSE(timer->isSingleShot());
    // 300000 ms is five minutes.
    EXPECT_EQ(timer->interval(), 300000);
    reporter->stop();
    EXPECT_FALSE(timer->isActive());
}

TEST_F(Reporter, TwoHelperProcessesPassingTogetherSendEachFileOnce)
{
    std::vector<std::string> names;
    for (int i = 0; i < 24; ++i) {
        const QString name = QString("ZorvikMusic-v1-210101-%1.log").arg(120000 + i);
        // 24 logs and 6 dumps, large enough that the two passes overlap.
        put(logs(), name, 20000);
        names.push_back(name.toStdString());
    }
    for (int i = 0; i < 6; ++i) {
        const QString name = QString("dump-%1.dmp").arg(i);
        put(crashReports(), name, 50000);
        names.push_back(name.toStdString());
    }

    Child first("ReporterPass_child", processArguments() << "wait");
    Child second("ReporterPass_child", processArguments() << "wait");
    ASSERT_TRUE(first.process.waitForStarted(30000));
    ASSERT_TRUE(second.process.waitForStarted(30000));
    // Both begin their pass at once.
    for (Child* child : {&first, &second}) {
        // With "wait" each child reads "go" from its input before passing, so both start as close
        // together as possible.
        child->process.write("go\n");
        ASSERT_TRUE(child->process.waitForBytesWritten(30000));
    }
    ASSERT_EQ(first.finish(), 0) << first.errors;
    ASSERT_EQ(second.finish(), 0) << second.errors;

    // Equal sorted lists mean each file was received exactly once across both children.
    EXPECT_EQ(sorted(receivedNames(*server)), sorted(names));
    EXPECT_TRUE(namesIn(logs()).empty());
    EXPECT_TRUE(namesIn(crashReports()).empty());
    // One success record per file in all, so no file is reported by both children.
    EXPECT_EQ(countOf(first.output, " : logUploadSuccess : ") + countOf(second.output, " : logUploadSuccess : "),
              names.size());
    EXPECT_EQ(countOf(first.output + second.output, " : logFileDeletionError : "), 0u);
}

TEST_F(Reporter, PassRunsUnderAnyLocaleWithANonAsciiHome)
{
    struct Case {
        const char* name;
        std::map<QString, QString> locale;
    };
    // One case removes LANG under LC_ALL=C; the other removes LC_ALL and LC_CTYPE and sets a LANG
    // with a charset that does not exist.
    const Case cases[] = {
        {"LC_ALL=C", {{"LC_ALL", "C"}, {"LANG", ""}}},
        {"invalid LANG", {{"LC_ALL", ""}, {"LC_CTYPE", ""}, {"LANG", "xx_YY.NOT-A-CHARSET"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir base;
        const QString home = base.filePath(QString::fromUtf8("Zoë Ångström"));
        const QString productLogs = home + "/.local/share/Zorvik Music/Logs";
        // More files than the folder may hold, so that the pruning walks it.
        for (int i = 0; i < 100; ++i)
            put(productLogs, QString("old-%1.txt").arg(i), 1, someTime + i);
        const QString name = QString::fromUtf8("ZorvikMusic-v9.5-Å-210101-120000.log");
        put(productLogs, name, 10, someTime + 1000);

        std::map<QString, QString> environment = c.locale;
        environment["HOME"] = home;
        environment["XDG_DATA_HOME"] = home + "/.local/share";
        environment["XDG_CONFIG_HOME"] = home + "/.config";
        const std::size_t before = server->requests().size();
        Child child("ReporterPass_child", processArguments(), environment);
        ASSERT_EQ(child.finish(), 0) << child.errors;

        const auto received = receivedNames(*server);
        ASSERT_EQ(received.size(), before + 1);
        EXPECT_EQ(received.back(), name.toStdString());
        EXPECT_FALSE(QFile::exists(productLogs + "/" + name));
        EXPECT_FALSE(QFile::exists(productLogs + "/old-0.txt"));
        EXPECT_TRUE(QFile::exists(productLogs + "/old-1.txt"));
        // The path's UTF-8 bytes, as they are.
        EXPECT_THAT(child.output, HasSubstr("name = " + (productLogs + "/" + name).toStdString() + " : line "));
    }
}
