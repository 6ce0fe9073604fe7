/*
 * Tests the long-path file helpers on real files in a temporary folder, and on Linux-only tricks
 * such as other mounted volumes. The ToLongPath cases check when the long-form prefix is added.
 * The LongPathFiles fixture builds a path over 300 characters and exercises folder creation,
 * existence, size, rename and removal. Holds taken with FileInUse decide whether renameHeld and
 * removeHeld act. ScriptedFiles and ScriptedFileShare are put in place by a ScopedInstall for one
 * scope, to force cross-volume moves, failing copies or writes while a file is aside.
 * LongPathRemoval then checks how names aside are made, read back and restored.
 */
#include "LongPath/LongPath.h"
#include "LongPath/FileInUse.h"
#include "Platform/Files.h"
#include "Platform/Platform.h"
#include "ScriptedFileShare.h"
#include "ScriptedFiles.h"

#include <QString>
#include <QTemporaryDir>

#include <boost/filesystem.hpp>
#include <boost/filesystem/fstream.hpp>

#include <algorithm>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

namespace fs = boost::filesystem;
namespace lp = Tellan::LongPath;
using Step = TestSupport::ScriptedFileShare::Step;

namespace {

// The n-th other name of a file's kind, as a test gives it.
std::string otherName(const std::string& name, int n) { return name + "-other" + std::to_string(n); }

// The long-form prefix is four characters in the string, so each prefixed case expects the path's
// length plus 4. For example, Chars260 expects 264 characters.
const std::string PREFIX = "\\\\?\\";

// "/" followed by 'a's up to `length` characters.
std::string pathOfLength(std::size_t length) { return "/" + std::string(length - 1, 'a'); }

// name serves both PrintTo and the test-name generator, so it must be a unique, valid gtest name.
struct LongFormCase {
    const char* name;
    std::string path;
    std::string longForm;
};

// Found by argument-dependent lookup, so gtest reports a failing case by its name rather than by
// the struct's bytes.
void PrintTo(const LongFormCase& c, std::ostream* os) { *os << c.name; }

class ToLongPath : public ::testing::TestWithParam<LongFormCase> {};

TEST_P(ToLongPath, AddsThePrefixFrom260CharactersUnlessItIsThere)
{
    // Compares the string form, so a case passes only if the prefix and every other character
    // match exactly.
    EXPECT_EQ(lp::toLongPath(fs::path(GetParam().path)).string(), GetParam().longForm);
}

// 150 + 4 + 146 = 300 characters, yet the case expects it unchanged, so a prefix anywhere in the
// path counts as already there.
const std::string inMiddle = pathOfLength(150) + PREFIX + std::string(146, 'b');
// 4 + 296 = 300 characters that already start with the prefix, so none is added a second time.
const std::string atStart = PREFIX + pathOfLength(296);
// 259 characters of two bytes each: the limit counts characters, not bytes.
std::string accented()
{
    // 518 bytes but 259 characters, so a count in bytes would wrongly add the prefix.
    std::string s;
    for (int i = 0; i < 259; ++i)
        s += "\xC3\xA9";
    return s;
}

// 129 characters above U+FFFF: 258 UTF-16 units, 129 wide characters on
// Linux, 516 bytes. Only the count in UTF-16 units puts the limit between
// these two rows.
std::string emoji129()
{
    // Each four-byte sequence is one character above U+FFFF.
    std::string s;
    for (int i = 0; i < 129; ++i)
        s += "\xF0\x9F\x98\x80"; // U+1F600
    return s;
}
// 1 + 258 = 259 UTF-16 units and 130 wide characters: below the limit either way, so no prefix.
const std::string emoji259 = "/" + emoji129();
// 2 + 258 = 260 UTF-16 units but only 131 wide characters, so only counting UTF-16 units adds the
// prefix here.
const std::string emoji260 = "/a" + emoji129();

// The Empty case shows that an empty path stays empty rather than becoming the bare prefix.
INSTANTIATE_TEST_SUITE_P(
    Cases, ToLongPath,
    ::testing::Values(LongFormCase{"Empty", "", ""}, LongFormCase{"Chars259", pathOfLength(259), pathOfLength(259)},
                      LongFormCase{"Chars260", pathOfLength(260), PREFIX + pathOfLength(260)},
                      LongFormCase{"Chars300", pathOfLength(300), PREFIX + pathOfLength(300)},
                      LongFormCase{"PrefixAtStart", atStart, atStart},
                      LongFormCase{"PrefixInTheMiddle", inMiddle, inMiddle},
                      LongFormCase{"PrefixBelowTheLimit", PREFIX + "short", PREFIX + "short"},
                      LongFormCase{"Wide259InMoreBytes", accented(), accented()},
                      LongFormCase{"Utf16Units259AboveTheBasicPlane", emoji259, emoji259},
                      LongFormCase{"Utf16Units260AboveTheBasicPlane", emoji260, PREFIX + emoji260}),
    [](const ::testing::TestParamInfo<LongFormCase>& info) { return std::string(info.param.name); });

// Real files below a folder whose paths are longer than Windows takes without
// their long form.
class LongPathFiles : public ::testing::Test {
protected:
    // deep_ is only computed here; each test creates the folders it needs, so tests can also check
    // that creation.
    void SetUp() override
    {
        ASSERT_TRUE(temp_.isValid());
        deep_ = fs::path(temp_.path().toStdString());
        for (int i = 0; i < 3; ++i)
            deep_ /= std::string(100, char('a' + i));
        // Three 100-character parts plus the temp folder and separators must reach 300 characters.
        // A failed ASSERT in SetUp stops the test before its body runs.
        ASSERT_GE(deep_.string().size(), 300u);
    }

    // Binary mode writes the bytes unchanged and truncates an existing file. The stream closes
    // when the function returns, so a following read sees the content.
    static void write(const fs::path& file, const std::string& content)
    {
        fs::ofstream out(file, std::ios::binary);
        out << content;
    }

    static std::string read(const fs::path& file)
    {
        fs::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Removed with its contents when the fixture is destroyed, except for paths too deep for Qt,
    // which FileOperationsWorkOnPathsLongerThanTheKernelTakes cleans up itself.
    QTemporaryDir temp_;
    fs::path deep_;
};

TEST_F(LongPathFiles, CreateDirectoriesMakesMissingParentsOnce)
{
    // createDirectories returns true when it made something and false when everything already
    // existed, so the second call reports false.
    EXPECT_TRUE(lp::createDirectories(deep_));
    EXPECT_TRUE(fs::is_directory(deep_));
    EXPECT_FALSE(lp::createDirectories(deep_));
}

TEST_F(LongPathFiles, CreateDirectoriesThrowsWhereAFileStands)
{
    const fs::path file = fs::path(temp_.path().toStdString()) / "plain";
    write(file, "x");
    // A regular file where a parent folder should be is an error that is thrown, not reported
    // through the return value.
    EXPECT_THROW(lp::createDirectories(file / "sub"), fs::filesystem_error);
}

TEST_F(LongPathFiles, ExistsAndFileSize)
{
    lp::createDirectories(deep_);
    const fs::path file = deep_ / "file.log";
    write(file, "12345");

    EXPECT_TRUE(lp::exists(file));
    EXPECT_TRUE(lp::exists(deep_));
    EXPECT_FALSE(lp::exists(deep_ / "missing"));
    EXPECT_FALSE(lp::exists(deep_ / "missing" / "below"));

    EXPECT_EQ(lp::fileSize(file), 5u);
    // UINT64_MAX is the "no size" answer, both for a missing path and for a folder.
    EXPECT_EQ(lp::fileSize(deep_ / "missing"), UINT64_MAX);
    EXPECT_EQ(lp::fileSize(deep_), UINT64_MAX);
}

TEST_F(LongPathFiles, RenameReplacesAnExistingFileAndIgnoresAMissingOne)
{
    lp::createDirectories(deep_);
    const fs::path from = deep_ / "current.log";
    const fs::path to = deep_ / "archived.log";
    write(from, "new");
    write(to, "old and longer");

    lp::rename(from, to);
    EXPECT_FALSE(fs::exists(from));
    EXPECT_EQ(read(to), "new");

    // A missing source is neither an error nor a reason to create the target.
    EXPECT_NO_THROW(lp::rename(deep_ / "missing", deep_ / "elsewhere"));
    EXPECT_FALSE(fs::exists(deep_ / "elsewhere"));
}

TEST_F(LongPathFiles, RenameMovesAcrossVolumesKeepingLastWriteTimeAndMode)
{
    struct stat tempStat = {};
    struct stat shmStat = {};
    // Different st_dev values mean different volumes. Only then does the move have to copy the
    // file rather than rename it.
    if (::stat(temp_.path().toLocal8Bit().constData(), &tempStat) != 0 || ::stat("/dev/shm", &shmStat) != 0
        || tempStat.st_dev == shmStat.st_dev)
        GTEST_SKIP() << "needs /dev/shm on a volume of its own";
    QTemporaryDir other(QStringLiteral("/dev/shm/longpath-XXXXXX"));
    if (!other.isValid())
        GTEST_SKIP() << "needs a folder in /dev/shm, which cannot be made here: " << other.errorString().toStdString();
    const fs::path from = fs::path(temp_.path().toStdString()) / "moved.log";
    const fs::path to = fs::path(other.path().toStdString()) / "moved.log";
    write(from, "across");
    write(to, "replaced");
    // Pruning orders files by their last-write time.
    const timespec times[2] = {{1000000000, 0}, {1000000000, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, from.c_str(), times, 0), 0);
    ASSERT_EQ(::chmod(from.c_str(), 0640), 0);

    lp::rename(from, to);
    EXPECT_FALSE(fs::exists(from));
    EXPECT_EQ(read(to), "across");
    struct stat moved = {};
    ASSERT_EQ(::stat(to.c_str(), &moved), 0);
    EXPECT_EQ(moved.st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(moved.st_mtim.tv_nsec, 123456789);
    // Masking with 07777 compares only the permission bits, leaving out the file-type bits.
    EXPECT_EQ(moved.st_mode & 07777, 0640u);
}

TEST_F(LongPathFiles, MoveAcrossVolumesThatCannotCopyEveryByteLeavesNoTarget)
{
    // Files of other volumes whose bytes cannot all be read: nothing else
    // makes a read fail partway. Neither can be deleted, so they only show
    // that the short copy is not left behind as if it were the file.
    const struct {
        const char* source;
        const char* why;
    } cases[] = {
        {"/sys/kernel/uevent_seqnum", "reads fewer bytes than its size"},
        {"/proc/self/mem", "its first read fails"},
    };
    // Only a source on a volume other than temp_ forces the copy path, so same-volume or
    // unreadable sources are skipped.
    struct stat tempStat = {};
    ASSERT_EQ(::stat(temp_.path().toLocal8Bit().constData(), &tempStat), 0);
    int tried = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        struct stat sourceStat = {};
        if (::stat(c.source, &sourceStat) != 0 || sourceStat.st_dev == tempStat.st_dev)
            continue;
        ++tried;
        const fs::path to = fs::path(temp_.path().toStdString()) / "copy";
        lp::rename(c.source, to);
        // The short copy must be gone and the source still there. The source is unaffected either
        // way, since these files cannot be deleted.
        EXPECT_FALSE(fs::exists(to));
        EXPECT_TRUE(fs::exists(c.source));
    }
    // Skips rather than passes when neither source could take the copy path.
    if (tried == 0)
        GTEST_SKIP() << "needs /sys or /proc mounted";
}

TEST_F(LongPathFiles, RemoveReportsWhetherSomethingWasRemoved)
{
    lp::createDirectories(deep_);
    const fs::path file = deep_ / "file.log";
    write(file, "x");

    EXPECT_FALSE(lp::remove(deep_ / "missing"));
    // A folder that still holds something is not removed, and this is reported as false rather
    // than thrown.
    EXPECT_FALSE(lp::remove(deep_.parent_path())); // not empty
    EXPECT_TRUE(fs::exists(deep_));
    EXPECT_TRUE(lp::remove(file));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(lp::remove(deep_)); // empty now
}

// A link is removed as a link: neither removing the folder that holds it nor removing the link
// itself touches kept.
TEST_F(LongPathFiles, RemoveAllTakesAFolderWithWhatItHoldsAndALinkButNotWhereItPoints)
{
    const fs::path kept = deep_ / "kept";
    lp::createDirectories(kept);
    write(kept / "file.log", "x");
    const fs::path folder = deep_ / "folder";
    lp::createDirectories(folder / "inner");
    write(folder / "inner" / "file.log", "x");
    fs::create_symlink(kept, folder / "link");
    fs::create_symlink(kept, deep_ / "link");

    EXPECT_TRUE(lp::removeAll(folder));
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(lp::removeAll(deep_ / "link"));
    // symlink_status looks at the link itself. exists on the plain path would follow the link to
    // kept, which still exists.
    EXPECT_FALSE(fs::exists(fs::symlink_status(deep_ / "link")));
    EXPECT_TRUE(fs::exists(kept / "file.log"));
    EXPECT_FALSE(lp::removeAll(deep_ / "missing"));
}

} // namespace

TEST(LongPathText, FromTextIsTheUtf8BytesWhateverTheLocale)
{
    // "é", "Ω" and a character outside the BMP (a surrogate pair in Qt's text).
    const QString text = QString::fromUtf8("/tmp/\xC3\xA9/\xCE\xA9/\xF0\x9F\x98\x80.log");
    EXPECT_EQ(lp::fromText(text).native(), "/tmp/\xC3\xA9/\xCE\xA9/\xF0\x9F\x98\x80.log");
    // A null QString gives an empty path.
    EXPECT_EQ(lp::fromText(QString()).native(), "");
}

// renameHeld moves only when no one else holds the source or the target. On success the hold is
// released and the moved file is free. On failure the hold stays where it was.
TEST_F(LongPathFiles, RenameHeldMovesUnderItsOwnHoldWhichGoesWithTheFile)
{
    lp::createDirectories(deep_);
    const fs::path mine = deep_ / "mine.log";
    const fs::path moved = deep_ / "moved.log";
    const fs::path taken = deep_ / "taken.log";
    write(mine, "x");
    write(taken, "t");

    Tellan::FileInUse hold(mine);
    ASSERT_TRUE(hold.held());
    // A target someone else holds: nothing moves and the hold stays.
    {
        Tellan::FileInUse other(taken);
        ASSERT_TRUE(other.held());
        EXPECT_FALSE(lp::renameHeld(mine, taken, hold));
        EXPECT_TRUE(hold.isAt(mine));
    }
    // Until the move the file stays held: another hold is refused.
    EXPECT_FALSE(Tellan::FileInUse(mine).held());
    EXPECT_TRUE(lp::renameHeld(mine, moved, hold));
    EXPECT_FALSE(hold.held());
    EXPECT_FALSE(fs::exists(mine));
    // The temporary is released at the end of the statement, so the later FileInUse named other
    // can take the file.
    EXPECT_TRUE(Tellan::FileInUse(moved).held());

    // Without a hold of its own it honours others'.
    Tellan::FileInUse other(moved);
    ASSERT_TRUE(other.held());
    Tellan::FileInUse none;
    EXPECT_FALSE(lp::renameHeld(moved, mine, none));
    EXPECT_TRUE(fs::exists(moved));
    // A hold on another file than the one at the name is no hold on it.
    EXPECT_FALSE(lp::renameHeld(moved, mine, hold = Tellan::FileInUse(taken)));
    EXPECT_TRUE(hold.held());
    other.release();
    // Once no one holds moved, an empty FileInUse is enough to move it.
    EXPECT_TRUE(lp::renameHeld(moved, mine, none));
    EXPECT_TRUE(fs::exists(mine));
}

TEST_F(LongPathFiles, RemoveHeldRemovesUnderItsOwnHoldAndNothingWithoutOne)
{
    lp::createDirectories(deep_);
    const fs::path mine = deep_ / "mine.log";
    const fs::path theirs = deep_ / "theirs.log";
    write(mine, "x");
    write(theirs, "x");

    Tellan::FileInUse hold(mine);
    ASSERT_TRUE(hold.held());
    // A plain remove refuses a file someone holds, even when the holder is this test.
    EXPECT_FALSE(lp::remove(mine));
    EXPECT_TRUE(lp::removeHeld(mine, hold));
    EXPECT_FALSE(fs::exists(mine));
    EXPECT_FALSE(hold.held());

    Tellan::FileInUse other(theirs);
    Tellan::FileInUse none;
    EXPECT_FALSE(lp::removeHeld(theirs, none));
    EXPECT_TRUE(fs::exists(theirs));
    other.release();
    // Even with no other holder, removeHeld needs its own hold, so the file stays.
    EXPECT_FALSE(lp::removeHeld(theirs, none));
    EXPECT_TRUE(fs::exists(theirs));
}

TEST_F(LongPathFiles, MoveAcrossVolumesWhoseCopyFailsHalfWayKeepsTheSource)
{
    // Every move goes through a copy, and each copy fails partway. The ScopedInstall puts this
    // facility in place only until the test ends.
    TestSupport::ScriptedFiles files;
    files.everyMoveCrossesVolumes = true;
    files.copiesFailHalfWay = true;
    const Tellan::Platform::ScopedInstall<Tellan::Platform::Files> installed(&files);
    const fs::path from = fs::path(temp_.path().toStdString()) / "source.log";
    const fs::path to = fs::path(temp_.path().toStdString()) / "target.log";
    write(from, std::string(1000, 's'));

    lp::rename(from, to);
    EXPECT_EQ(read(from), std::string(1000, 's'));
    EXPECT_FALSE(fs::exists(to));

    Tellan::FileInUse hold(from);
    ASSERT_TRUE(hold.held());
    EXPECT_FALSE(lp::renameHeld(from, to, hold));
    EXPECT_EQ(read(from), std::string(1000, 's'));
    EXPECT_FALSE(fs::exists(to));
    EXPECT_TRUE(hold.isAt(from)) << "a move that did not happen keeps its hold";
    // Two failed copies show that both rename and renameHeld took the copy path, rather than
    // failing before it.
    EXPECT_EQ(files.failedCopies, 2);
}

TEST_F(LongPathFiles, RemoveHeldOfAFileThatLostItsNameRemovesNothing)
{
    const fs::path held = fs::path(temp_.path().toStdString()) / "held.log";
    const fs::path other = fs::path(temp_.path().toStdString()) / "other.log";
    write(held, "sent");
    write(other, "new");
    Tellan::FileInUse hold(held);
    ASSERT_TRUE(hold.held());
    // Someone moves another file onto the name while it is held.
    ASSERT_EQ(::rename(other.c_str(), held.c_str()), 0);
    EXPECT_FALSE(lp::removeHeld(held, hold));
    EXPECT_EQ(read(held), "new");
    // The hold is released even though nothing was removed.
    EXPECT_FALSE(hold.held());
}

// Paths past the kernel's limit reach it relative to a folder's descriptor.
TEST_F(LongPathFiles, FileOperationsWorkOnPathsLongerThanTheKernelTakes)
{
    std::vector<fs::path> folders;
    fs::path deepest = fs::path(temp_.path().toStdString());
    // Adds 200-character folders, with letters cycling through a to z, until the path is 100 past
    // PATH_MAX. The deepest paths then reach the kernel only relative to a folder's descriptor.
    while (deepest.string().size() < PATH_MAX + 100) {
        deepest /= std::string(200, char('a' + folders.size() % 26));
        folders.push_back(deepest);
    }
    const fs::path shortFile = fs::path(temp_.path().toStdString()) / "short.log";
    write(shortFile, "12345");
    const fs::path file = deepest / "file.log";
    const fs::path moved = deepest / "moved.log";
    // Qt cannot remove what lies past the limit, also when the test fails.
    struct Cleanup {
        std::vector<fs::path> paths;
        // Reverse order removes moved and file before the deepest folder, and each folder before
        // its parent. lp::remove returns false for what is already gone, so a test that ended
        // early or finished cleaning up does no harm here.
        ~Cleanup()
        {
            for (auto path = paths.rbegin(); path != paths.rend(); ++path)
                lp::remove(*path);
        }
    } cleanup;
    cleanup.paths = folders;
    cleanup.paths.push_back(file);
    cleanup.paths.push_back(moved);
    // A default FileStamp, passed as removeIfUnchanged's third argument in every call here.
    const Tellan::Platform::FileStamp none;

    EXPECT_TRUE(lp::createDirectories(deepest));
    EXPECT_FALSE(lp::createDirectories(deepest));
    EXPECT_TRUE(lp::exists(deepest));
    // Moves from a short path into the deep one, so the source needs no long-path handling but the
    // target does.
    lp::rename(shortFile, file);
    EXPECT_FALSE(fs::exists(shortFile));
    EXPECT_TRUE(lp::exists(file));
    EXPECT_EQ(lp::fileSize(file), 5u);
    {
        Tellan::FileInUse hold(file);
        ASSERT_TRUE(hold.held());
        EXPECT_TRUE(hold.isAt(file));
        EXPECT_FALSE(lp::remove(file)) << "held in use";
        EXPECT_TRUE(lp::renameHeld(file, moved, hold));
    }
    EXPECT_FALSE(lp::exists(file));
    EXPECT_EQ(lp::fileSize(moved), 5u);
    {
        // Another holder keeps it, and so does a change since it was stamped.
        const Tellan::FileInUse other(moved);
        ASSERT_TRUE(other.held());
        // Passing the holder's own stamp still gives InUse, so the hold is checked, not just the
        // stamp.
        EXPECT_EQ(lp::removeIfUnchanged(moved, other.stamp(), none, otherName).removal, lp::Removal::InUse);
    }
    // Taken before the truncation below, so the stamp no longer matches and the removal is refused
    // as Changed.
    const Tellan::Platform::FileStamp before = lp::stampOf(moved);
    ASSERT_TRUE(before.valid);
    {
        Tellan::FileInUse appender(moved);
        ASSERT_TRUE(appender.held());
        ASSERT_TRUE(appender.truncate(3));
    }
    EXPECT_EQ(lp::removeIfUnchanged(moved, before, none, otherName).removal, lp::Removal::Changed);
    EXPECT_EQ(lp::fileSize(moved), 3u);
    Tellan::FileInUse hold(moved);
    ASSERT_TRUE(hold.held());
    // The overload that takes a FileInUse removes under that hold and then releases it.
    EXPECT_EQ(lp::removeIfUnchanged(moved, hold, none, otherName).removal, lp::Removal::Removed);
    EXPECT_FALSE(lp::exists(moved));
    EXPECT_FALSE(hold.held());

    // Taken down again, however deep: remove takes empty folders too.
    for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder)
        EXPECT_TRUE(lp::remove(*folder)) << folder->string().size();
}

TEST(LongPathAside, TheNameAsideCarriesTheOwnNameAndMatchesNoFileToSend)
{
    // Each own name, with or without an extension, gives a name aside that is hidden, does not end
    // as a file to send, and can be read back. The last check shows that two calls give two
    // different names.
    for (const std::string own : {"a.dmp", ".dmp", "ZorvikMusic-v1-240102-030401.log", "x-1-2-.aside", "b"}) {
        const std::string aside = lp::asideName(own);
        SCOPED_TRACE(aside);
        EXPECT_EQ(aside.front(), '.');
        EXPECT_NE(aside.substr(aside.size() - 4), ".dmp");
        EXPECT_NE(aside.substr(aside.size() - 4), ".log");
        EXPECT_EQ(lp::nameBeforeAside(aside), own);
        EXPECT_NE(lp::asideName(own), aside) << "two removals of one name share a name aside";
    }
    // Names that were not made by asideName, including near misses in their numbers or their
    // ending, read back as an empty string.
    for (const std::string other : {"", "a.dmp", ".zorvik-removing-1-2-.aside", ".zorvik-removing-x-2-a.aside",
                                    ".zorvik-removing-1-2-a.dmp", ".zorvik-removing-12-a.aside", ".zorvik-removing-1"})
        EXPECT_EQ(lp::nameBeforeAside(other), "") << other;
}

// A name aside may be no longer than a folder takes (255 bytes): a name
// too long to be carried whole keeps its beginning and end, in whole
// characters, so that it stays of its kind.
TEST(LongPathAside, ANameTooLongToCarryWholeKeepsItsBeginningAndItsEnd)
{
    std::string accented;
    for (int i = 0; i < 118; ++i)
        accented += "\xC3\xA9";
    const std::string dump = std::string(236, 'd') + ".dmp";
    const std::string log = "ZorvikMusic-v" + std::string(209, 'x') + "-240102-030401.log";
    // Each own name has at least 239 bytes, so it cannot be carried whole within 255 bytes.
    for (const std::string& own : {dump, accented + ".dmp", "a" + accented + ".dmp", log}) {
        SCOPED_TRACE(own);
        ASSERT_GE(own.size(), 239u);
        const std::string aside = lp::asideName(own);
        EXPECT_LE(aside.size(), 255u);
        EXPECT_EQ(aside.front(), '.');
        EXPECT_NE(aside.substr(aside.size() - 4), ".dmp");
        bool isShortened = false;
        const std::string carried = lp::nameBeforeAside(aside, &isShortened);
        EXPECT_TRUE(isShortened);
        EXPECT_GE(carried.size(), 200u);
        EXPECT_LT(carried.size(), own.size());
        // For the log name, the first 13 and last 18 bytes are exactly the text before and after
        // the run of x's, so its kind and date survive the cut.
        EXPECT_EQ(carried.substr(0, 13), own.substr(0, 13));
        EXPECT_EQ(carried.substr(carried.size() - 18), own.substr(own.size() - 18));
        const std::string head = carried.substr(0, carried.size() / 2);
        EXPECT_EQ(own.compare(0, head.size(), head), 0);
        // A cut inside a two-byte character would leave invalid UTF-8, which does not survive the
        // round trip through QString unchanged.
        EXPECT_EQ(QString::fromUtf8(carried.data(), int(carried.size())).toUtf8().toStdString(), carried)
            << "a character cut in two";
    }
    // Set to true beforehand, so the check below shows that nameBeforeAside clears it. A 200-byte
    // name is carried whole.
    bool isShortened = true;
    const std::string whole = std::string(196, 'w') + ".dmp";
    EXPECT_EQ(lp::nameBeforeAside(lp::asideName(whole), &isShortened), whole);
    EXPECT_FALSE(isShortened);
}

TEST(LongPathAside, NamesAsideWithoutTheOwnNameAreKnown)
{
    // Only the fixed beginning followed by two non-empty runs of digits, separated by a dash,
    // counts as nameless.
    for (const std::string nameless : {".zorvik-removing-1-2", ".zorvik-removing-4321-17"})
        EXPECT_TRUE(lp::isNamelessAside(nameless)) << nameless;
    for (const std::string other : {".zorvik-removing-1", ".zorvik-removing-1-", ".zorvik-removing--2",
                                    ".zorvik-removing-1-2-a.aside", ".zorvik-removing-1-2x", "zorvik-removing-1-2"})
        EXPECT_FALSE(lp::isNamelessAside(other)) << other;
    // A name aside that carries its own name is not nameless.
    EXPECT_FALSE(lp::isNamelessAside(lp::asideName("a.dmp")));
}

// Removals in a folder of their own, through the scripted sharing.
class LongPathRemoval : public LongPathFiles {
protected:
    void SetUp() override
    {
        LongPathFiles::SetUp();
        // Removals happen directly in the temp folder, not in deep_, so names() sees only the
        // files a test puts there.
        folder_ = fs::path(temp_.path().toStdString());
    }
    fs::path put(const std::string& name, const std::string& content) const
    {
        write(folder_ / name, content);
        return folder_ / name;
    }
    // Sorted so that the comparison with an expected list does not depend on directory order.
    std::vector<std::string> names() const
    {
        std::vector<std::string> found;
        for (fs::directory_iterator it(folder_), end; it != end; ++it)
            found.push_back(it->path().filename().string());
        std::sort(found.begin(), found.end());
        return found;
    }

    fs::path folder_;
    TestSupport::ScriptedFileShare share_;
    // Declared after share_, so it is constructed after share_ and destroyed before it, and never
    // points at a destroyed share.
    const Tellan::Platform::ScopedInstall<Tellan::Platform::FileShare> installed_{&share_};
};

// Someone writes to the file while it is aside, and may take its name: it
// is never deleted, and comes back under its own name or one of its kind.
TEST_F(LongPathRemoval, AFileChangedAsideGetsItsNameBackOrOneOfItsKind)
{
    for (const bool nameTaken : {false, true}) {
        SCOPED_TRACE(nameTaken ? "its name taken meanwhile" : "its name free");
        const fs::path path = put("a.dmp", "sent");
        // Runs after each scripted step. After the move aside, it appends to the file under its
        // aside name and, in the second pass, puts a new file at the freed name.
        share_.afterStep = [&](Step step, const fs::path& aside) {
            if (step != Step::MoveAside)
                return;
            fs::ofstream(aside, std::ios::binary | std::ios::app) << " and more";
            if (nameTaken)
                put("a.dmp", "new");
        };
        // The stamp is taken before the hook appends, so the removal must see the change.
        const lp::RemovalResult result =
            lp::removeIfUnchanged(path, lp::stampOf(path), Tellan::Platform::FileStamp(), otherName);
        // Cleared before the next pass, because the hook captures this pass's locals by reference.
        share_.afterStep = nullptr;

        EXPECT_EQ(result.removal, lp::Removal::Changed);
        // otherName("a.dmp", 1) gives "a.dmp-other1". movedTo stays empty when the file got its
        // own name back.
        const fs::path kept = nameTaken ? folder_ / "a.dmp-other1" : path;
        EXPECT_EQ(result.movedTo, nameTaken ? kept : fs::path());
        EXPECT_EQ(read(kept), "sent and more");
        if (nameTaken) {
            EXPECT_EQ(read(path), "new");
        }
        const std::vector<std::string> expected =
            nameTaken ? std::vector<std::string>{"a.dmp", "a.dmp-other1"} : std::vector<std::string>{"a.dmp"};
        EXPECT_EQ(names(), expected);
        // Empties the folder so the next pass's names() starts from nothing.
        fs::remove(path);
        fs::remove(kept);
    }
}

TEST_F(LongPathRemoval, WhatARemovalLeftAsideGetsItsNameBackUnlessARemovalStillHoldsIt)
{
    const fs::path free = put(lp::asideName("free.dmp"), "1");
    const fs::path taken = put(lp::asideName("taken.dmp"), "2");
    put("taken.dmp", "someone else's");
    put("taken.dmp-other1", "someone else's too");
    const fs::path judged = put(lp::asideName("judged.dmp"), "3");
    Tellan::Platform::Writers writers;
    // The native share is used directly, bypassing the scripted one, to keep judged open for
    // removal while it is restored.
    const int removal = Tellan::Platform::FileShare::native().openForRemoval(judged, writers);
    ASSERT_GE(removal, 0);

    // Compares a restored file's own name and the name it now has.
    const auto restored = [](const lp::Restored& r) { return std::make_pair(r.own, r.now); };
    EXPECT_EQ(restored(lp::restoreLeftAside(free, otherName)),
              std::make_pair(folder_ / "free.dmp", folder_ / "free.dmp"));
    EXPECT_EQ(restored(lp::restoreLeftAside(taken, otherName)),
              std::make_pair(folder_ / "taken.dmp", folder_ / "taken.dmp-other2"));
    EXPECT_EQ(restored(lp::restoreLeftAside(judged, otherName)), std::make_pair(folder_ / "judged.dmp", fs::path()))
        << "moved from under a removal under way";
    Tellan::Platform::FileShare::native().releaseInUse(removal);
    // A name that is not aside gives two empty paths and is left alone.
    EXPECT_EQ(restored(lp::restoreLeftAside(folder_ / "taken.dmp", otherName)), std::make_pair(fs::path(), fs::path()))
        << "not a name aside";

    const std::string longName = std::string(236, 'd') + ".dmp";
    const fs::path cut = put(lp::asideName(longName), "5");
    const std::string carried = lp::nameBeforeAside(cut.filename().string());
    put(carried, "a file of the carried name");
    // The carried name is shortened and already taken, so the file gets a name of its kind, built
    // from the carried name.
    EXPECT_EQ(restored(lp::restoreLeftAside(cut, otherName)),
              std::make_pair(folder_ / carried, folder_ / (carried + "-other1")))
        << "not its own name, but one of its kind";
    EXPECT_EQ(read(folder_ / (carried + "-other1")), "5");

    const fs::path nameless = put(".zorvik-removing-77-3", "4");
    EXPECT_EQ(restored(lp::restoreLeftAside(nameless, otherName)), std::make_pair(fs::path(), fs::path()))
        << "without a kind for it";
    // A nameless file gets a name only when a kind is given: its leading dot is dropped and ".dmp"
    // is appended.
    EXPECT_EQ(restored(lp::restoreLeftAside(nameless, otherName, ".dmp")),
              std::make_pair(folder_ / "zorvik-removing-77-3.dmp", folder_ / "zorvik-removing-77-3.dmp"));

    EXPECT_EQ(read(folder_ / "zorvik-removing-77-3.dmp"), "4");
    EXPECT_EQ(read(folder_ / "free.dmp"), "1");
    EXPECT_EQ(read(folder_ / "taken.dmp-other2"), "2");
    EXPECT_EQ(read(folder_ / "taken.dmp"), "someone else's");
    EXPECT_EQ(read(judged), "3");
}
