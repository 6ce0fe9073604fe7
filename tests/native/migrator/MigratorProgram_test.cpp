// The real program, run as a child process with a profile of its own and a
// fake powershell.exe first on PATH.

#include "MigratorFiles.h"

#include "ChildProgram.h"

#include <QDateTime>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QRegExp>

#include <gtest/gtest.h>

using namespace MigratorTest;

namespace {

// A zone far from UTC, so that a stamp in UTC cannot pass for local time.
const char* const TIME_ZONE = "TZ=XYZ-14";
// In POSIX TZ syntax the minus means east of UTC, so the child's clock runs 14 hours ahead. This
// constant adds the same 14 × 3600 = 50400 seconds to UTC, so the test can compute the child's
// local time without relying on its own zone.
const qint64 ZONE_OFFSET_SECONDS = 14 * 3600;

// Each test gets a fresh TempProfile. run() launches the real program in it and keeps the stamps,
// standard error and peak memory for the assertions that follow.
class MigratorProgram : public ::testing::Test {
protected:
    // An empty name leaves the choice of home folder to TempProfile; the accented-home fixture
    // passes its own.
    explicit MigratorProgram(const QString& homeName = QString()) : profile_(homeName) {}

    // Runs the migrator to its end; returns its exit code.
    int run(const QString& path = QString(), const char* locale = "LC_ALL=C")
    {
        // The environment is built from nothing, so the child sees only HOME, PATH, TZ and the
        // locale, and nothing the test runner inherited.
        QProcessEnvironment environment;
        environment.insert("HOME", profile_.home());
        // By default the profile's bin folder, where fakePowershell writes, comes before the
        // system folders. A given path replaces the whole value: profile_.bin() alone leaves no
        // powershell.exe to find, and a missing folder leaves no programs at all.
        environment.insert("PATH", path.isNull() ? profile_.bin() + QStringLiteral(":/usr/bin:/bin") : path);
        for (const char* variable : {TIME_ZONE, locale}) {
            // Each entry is cut at '=' into a name and a value; for example "LC_ALL=C" becomes
            // LC_ALL and C.
            const QStringList nameAndValue = QString::fromUtf8(variable).split('=');
            environment.insert(nameAndValue[0], nameAndValue[1]);
        }

        // The start stamp is taken before launch and the end stamp after finish, so together they
        // bracket the moment the child archives its log.
        startStamp_ = localStampNow();
        TestSupport::ChildProgram migrator(TestSupport::testProgram("zorvik-music-migrator"), {}, environment);
        const int exitCode = migrator.finish();
        // The child's peak memory is only read after finish(); the memory test checks it.
        maxResidentKiB_ = migrator.maxResidentKiB();
        endStamp_ = localStampNow();
        errors_ = migrator.errors();
        // A run that ends with 0 says nothing.
        if (exitCode == 0) {
            // A zero exit must come with an empty standard error, so every successful run also
            // checks that the child printed nothing there.
            EXPECT_EQ(errors_.toStdString(), "");
        }
        return exitCode;
    }

    static QString localStampNow()
    {
        // This works from UTC plus the fixed offset, so it does not depend on the test process's
        // own zone. The format is 13 characters of fixed-width digits, so plain string comparison
        // orders the stamps as times.
        return QDateTime::currentDateTimeUtc().addSecs(ZONE_OFFSET_SECONDS).toString(QStringLiteral("yyMMdd-hhmmss"));
    }

    // The archived name carries the child's local time of its end.
    void expectStampedDuringTheRun(const QString& archived) const
    {
        // This skips the fixed prefix and takes the 13-character stamp. Both bounds are cut to
        // whole seconds like the stamp, so an archive made in the same second as the start or the
        // end still passes.
        const QString stamp = archived.mid(QStringLiteral("ZorvikMusicMigrator-v9.5.2.2478-").size(), 13);
        EXPECT_GE(stamp, startStamp_) << archived.toStdString();
        EXPECT_LE(stamp, endStamp_) << archived.toStdString();
    }

    // Tests that skip this check what the child does when there is no logs folder.
    void makeLogsFolder() const { QDir().mkpath(profile_.logsFolder()); }
    void fakePowershell(const std::string& body) const { profile_.fakeProgram(QStringLiteral("powershell.exe"), body); }

    TestSupport::TempProfile profile_;
    QString startStamp_, endStamp_;
    QByteArray errors_;
    long maxResidentKiB_ = 0;
};

// This imitates the start of a package table: a blank line, the header, the dashes and one
// unrelated package name.
const std::string TABLE_HEAD = "echo; echo Name; echo ----; echo Microsoft.WindowsCalculator;";

// name becomes the test's suffix, script is the body of the fake powershell.exe, and found says
// whether the package name should count as present.
struct OutputCase {
    const char* name;
    std::string script;
    bool found;
};

// This prints the case's name instead of gtest's byte dump of the struct.
void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

class MigratorProgramOutput : public MigratorProgram, public ::testing::WithParamInterface<OutputCase> {};

TEST_P(MigratorProgramOutput, LooksForThePackageNameAnywhereInTheOutput)
{
    makeLogsFolder();
    fakePowershell(GetParam().script);

    EXPECT_EQ(run(), 0);

    const QString archived = archivedLog(profile_);
    // The log must hold exactly these four lines, the last one depending on whether the name was
    // found.
    EXPECT_EQ(readAll(profile_.logsFolder() + "/" + archived),
              logOf({VERSION_LINE, WINDOWS_10, CHECKING, GetParam().found ? FOUND : NOT_FOUND}));
    expectStampedDuringTheRun(archived);
    // The marker holds MARKER_CONTENT only when the name was found.
    EXPECT_EQ(readAll(marker(profile_)), GetParam().found ? MARKER_CONTENT : "<missing>");
}

// These cases show that only the exact letter case matches and that exactly one character must sit
// between the two parts: a dot, an underscore or a newline all pass, and none at all fails.
// Standard error is searched as well, and exit code 3 still gives a run that ends with 0. The
// burst case sends 4 × 51200 + 150000 = 354800 bytes, with pauses, before the name.
INSTANTIATE_TEST_SUITE_P(
    Cases, MigratorProgramOutput,
    ::testing::Values(OutputCase{"StoreEditionListed", TABLE_HEAD + "echo ZorvikMobileLLC.ZorvikMusic; echo", true},
                      OutputCase{"OtherPackagesOnly", TABLE_HEAD + "echo Microsoft.ZuneMusic", false},
                      OutputCase{"OtherLetterCase", TABLE_HEAD + "echo zorvikmobilellc.zorvikmusic", false},
                      OutputCase{"OtherCharacterBetweenTheParts", TABLE_HEAD + "echo ZorvikMobileLLC_ZorvikMusic",
                                 true},
                      OutputCase{"NothingBetweenTheParts", TABLE_HEAD + "echo ZorvikMobileLLCZorvikMusic", false},
                      OutputCase{"NameSplitAcrossLines", TABLE_HEAD + "printf 'ZorvikMobileLLC\\nZorvikMusic'", true},
                      OutputCase{"NoOutputAtAll", "exit 0", false},
                      OutputCase{"ErrorStreamOnlyWithoutTheName", "{ " + TABLE_HEAD + " } >&2; exit 3", false},
                      OutputCase{"ErrorStreamCarriesTheName", "echo ZorvikMobileLLC.ZorvikMusic >&2; exit 3", true},
                      // More than the pipe holds, in bursts, the name at the very end.
                      OutputCase{"LargeOutputInBursts",
                                 "for i in 1 2 3 4; do head -c 51200 /dev/zero | tr '\\0' x; sleep 0.1; done;"
                                 " head -c 150000 /dev/zero | tr '\\0' y; echo ' ZorvikMobileLLC.ZorvikMusic'",
                                 true},
                      OutputCase{"LargeOutputWithoutTheName", "head -c 204800 /dev/zero | tr '\\0' x", false}),
    [](const ::testing::TestParamInfo<OutputCase>& info) { return std::string(info.param.name); });

// The eight writers run at once and the name is echoed only after wait, so it comes after all 8 ×
// 33554432 bytes.
TEST_F(MigratorProgram, OutputFasterThanItIsSearchedKeepsMemoryFlat)
{
    makeLogsFolder();
    // Eight writers, 256 MiB in all, the name at the very end.
    fakePowershell("for i in 1 2 3 4 5 6 7 8; do head -c 33554432 /dev/zero | tr '\\0' x & done; wait;"
                   " echo ' ZorvikMobileLLC.ZorvikMusic'");

    EXPECT_EQ(run(), 0);

    EXPECT_EQ(readAll(marker(profile_)), MARKER_CONTENT);
    // Far below the output, whatever the sanitizers add.
    EXPECT_LT(maxResidentKiB_, 128 * 1024);
}

// The fake writes each argument on its own line and copies its standard input to a file. cat
// returns only when its input ends, so an empty file shows the child sent nothing.
TEST_F(MigratorProgram, StartsPowershellWithTheListCommandAndNoInput)
{
    makeLogsFolder();
    const std::string args = profile_.path("args").toStdString();
    const std::string input = profile_.path("input").toStdString();
    fakePowershell("for a in \"$@\"; do echo \"$a\"; done > '" + args + "'; cat > '" + input + "'");

    EXPECT_EQ(run(), 0);

    // This expects exactly five arguments, in this order.
    EXPECT_EQ(readAll(profile_.path("args")), "Get-AppxPackage\n|\nft\nName\n-AutoSize\n");
    EXPECT_EQ(readAll(profile_.path("input")), "");
}

TEST_F(MigratorProgram, WithoutPowershellTheRunFailsAndTheLogIsStillArchived)
{
    makeLogsFolder();

    // A PATH of bin alone holds no powershell.exe, so the start fails.
    EXPECT_EQ(run(profile_.bin()), 1);

    EXPECT_EQ(errors_.toStdString(),
              "zorvik-music-migrator: cannot start PowerShell: there is no powershell.exe on the PATH\n");
    // The log is archived even on this failure path, ending with the start-failure line.
    EXPECT_EQ(archivedLogContent(profile_),
              logOf({VERSION_LINE, WINDOWS_10, CHECKING, "cannot run the powershell command"}));
    EXPECT_FALSE(QFile::exists(marker(profile_)));
}

TEST_F(MigratorProgram, ArchiveStampIsAsciiDigitsWhateverTheUsersLocale)
{
    makeLogsFolder();
    // With only bin on PATH the run fails quickly with 1, but it still archives, which is all this
    // test needs.
    EXPECT_EQ(run(profile_.bin(), "LC_ALL=ar_EG.UTF-8"), 1);
    const QString archived = archivedLog(profile_);
    // The pattern allows only ASCII digits in the 6+6-digit stamp, whatever digits the locale
    // would otherwise use.
    EXPECT_TRUE(QRegExp(QStringLiteral("ZorvikMusicMigrator-v9\\.5\\.2\\.2478-[0-9]{6}-[0-9]{6}\\.log"))
                    .exactMatch(QFileInfo(archived).fileName()))
        << archived.toStdString();
}

// A home whose name is not ASCII, the child in the C locale: the log's path
// must still name the user's folder.
class MigratorProgramInAnAccentedHome : public MigratorProgram {
protected:
    // The home name is given as UTF-8 bytes that are not ASCII.
    MigratorProgramInAnAccentedHome()
        : MigratorProgram(QString::fromUtf8("J\xc3\xbcrgen \xc3\x98"
                                            "deg\xc3\xa5rd"))
    {
    }
};

TEST_F(MigratorProgramInAnAccentedHome, LogsIntoTheUsersFolderUnderTheCLocale)
{
    makeLogsFolder();
    fakePowershell(TABLE_HEAD + "echo ZorvikMobileLLC.ZorvikMusic; echo");

    // Under the C locale the child must still find the non-ASCII path for its log and its marker.
    EXPECT_EQ(run(QString(), "LC_ALL=C"), 0);

    EXPECT_EQ(archivedLogContent(profile_), logOf({VERSION_LINE, WINDOWS_10, CHECKING, FOUND}));
    EXPECT_EQ(readAll(marker(profile_)), MARKER_CONTENT);
}

TEST_F(MigratorProgram, LogOfAnEarlierRunIsDeletedUnsent)
{
    makeLogsFolder();
    writeAll(currentLog(profile_), "left by a crashed run\r\n");
    fakePowershell("exit 0");

    EXPECT_EQ(run(), 0);

    // Nothing of the leftover text survives; only the new run's four lines are archived.
    EXPECT_EQ(archivedLogContent(profile_), logOf({VERSION_LINE, WINDOWS_10, CHECKING, NOT_FOUND}));
}

TEST_F(MigratorProgram, WithoutTheLogsFolderNothingIsLoggedButTheMarkerIsWritten)
{
    // Only the product root exists here, not its logs folder.
    QDir().mkpath(profile_.productRoot());
    fakePowershell("echo ZorvikMobileLLC.ZorvikMusic");

    EXPECT_EQ(run(), 0);

    EXPECT_EQ(readAll(marker(profile_)), MARKER_CONTENT);
    // Logging does not create the missing logs folder, and the product root then holds nothing but
    // the marker.
    EXPECT_FALSE(QFileInfo::exists(profile_.logsFolder()));
    EXPECT_EQ(QDir(profile_.productRoot()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("WinStoreDetected.txt")});
}

TEST_F(MigratorProgram, WithoutTheProductFolderNothingIsCreatedAndTheExitCodeStands)
{
    fakePowershell("echo ZorvikMobileLLC.ZorvikMusic");

    // With no product folder the run still ends with 0, and it must not create the folder to write
    // the marker.
    EXPECT_EQ(run(), 0);
    EXPECT_FALSE(QFileInfo::exists(profile_.productRoot()));

    // The second run points PATH at a folder that does not exist, so the start fails; errors_ now
    // holds this run's standard error.
    EXPECT_EQ(run(profile_.path("no-such-folder")), 1);
    EXPECT_FALSE(QFileInfo::exists(profile_.productRoot()));
    EXPECT_TRUE(errors_.startsWith("zorvik-music-migrator: cannot start PowerShell")) << errors_.constData();
}

// markerAfter is the exact content expected once the run is over.
struct EarlierMarkerCase {
    const char* name;
    const char* script;
    const char* markerAfter;
};

void PrintTo(const EarlierMarkerCase& c, std::ostream* os) { *os << c.name; }

class MigratorProgramEarlierMarker : public MigratorProgram, public ::testing::WithParamInterface<EarlierMarkerCase> {};

TEST_P(MigratorProgramEarlierMarker, IsRewrittenWhenFoundAgainAndLeftAloneOtherwise)
{
    makeLogsFolder();
    // The earlier text is longer than MARKER_CONTENT, so a rewrite that did not truncate the file
    // would leave a tail behind, and the exact comparison would catch it.
    writeAll(marker(profile_), "an older and longer marker text");
    fakePowershell(GetParam().script);

    EXPECT_EQ(run(), 0);

    EXPECT_EQ(readAll(marker(profile_)), GetParam().markerAfter);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MigratorProgramEarlierMarker,
    ::testing::Values(EarlierMarkerCase{"FoundAgain", "echo ZorvikMobileLLC.ZorvikMusic", MARKER_CONTENT},
                      EarlierMarkerCase{"NotFound", "echo Microsoft.ZuneMusic", "an older and longer marker text"}),
    [](const ::testing::TestParamInfo<EarlierMarkerCase>& info) { return std::string(info.param.name); });

} // namespace
