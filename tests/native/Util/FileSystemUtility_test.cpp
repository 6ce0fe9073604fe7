/*
 * Tests pruning of a folder's regular files, deleting the oldest first by last-write time, either
 * down to a count or down to a byte limit. The tests also check the scan that counts and sizes
 * those files, and they show that folders and links are skipped. A file that cannot be deleted is
 * logged, as is a missing folder, and equal times are broken by listing order. Files whose paths
 * pass PATH_MAX are pruned too. The Pruning fixture writes files f000, f001 and so on one second
 * apart and captures log lines in a RecordingSink. Immutable sets the immutable flag so that a
 * deletion fails.
 */
#include "FileSystem/FileSystemUtility.h"
#include "LongPath/LongPath.h"
#include "RecordingSink.h"
#include "TempProfile.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <climits>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

using Tellan::FileSystemUtility;
namespace fs = boost::filesystem;

namespace {

// The last-write time given to the oldest file; each later one adds a second.
constexpr qint64 kBase = 1600000000;

class Pruning : public ::testing::Test {
protected:
    // Files f000, f001, ... one second apart, oldest first.
    void makeFiles(int count, qint64 size = 10)
    {
        for (int i = 0; i < count; ++i)
            TestSupport::writeFile(file(i), size, kBase + i);
    }
    // The names are zero-padded to three digits, so their sorted order is their age order; file(7)
    // is f007.
    QString file(int i) const { return dir.filePath(QString("f%1").arg(i, 3, 10, QChar('0'))); }
    QStringList remaining() const { return QDir(dir.path()).entryList(QDir::Files, QDir::Name); }
    fs::path folder() const { return fs::path(dir.path().toStdString()); }

    QTemporaryDir dir;
    // Installed as the fixture is built, so every log line during the test is recorded.
    TestSupport::RecordingSink& sink = TestSupport::installRecordingSink();
};

// Makes a file undeletable (even for root) while it lives.
class Immutable {
public:
    // ok_ records whether the flag was set, so the destructor clears only a flag it set.
    explicit Immutable(const QString& path) : path_(QFile::encodeName(path)) { ok_ = set(true); }
    ~Immutable()
    {
        if (ok_)
            set(false);
    }
    bool ok() const { return ok_; }

private:
    bool set(bool on)
    {
        const int fd = ::open(path_.constData(), O_RDONLY);
        if (fd < 0)
            return false;
        int flags = 0;
        // Reading the flags first keeps every other flag as it was; a failed get or set makes the
        // result false.
        bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        ::close(fd);
        return done;
    }
    QByteArray path_;
    bool ok_ = false;
};

} // namespace

TEST_F(Pruning, ByCountKeepsTheNewest)
{
    const struct {
        int files;
        unsigned limit;
        int kept;
    } cases[] = {{100, 100, 100}, {101, 100, 100}, {5, 0, 0}, {0, 3, 0}};
    for (const auto& c : cases) {
        // Each case starts from an empty folder.
        QDir(dir.path()).removeRecursively();
        QDir().mkpath(dir.path());
        makeFiles(c.files);
        FileSystemUtility::deleteOldestFilesByCount(folder(), c.limit);
        const QStringList left = remaining();
        ASSERT_EQ(left.size(), c.kept) << c.files << " files, limit " << c.limit;
        if (c.kept > 0) {
            // The oldest survivor is file(files - kept); with 101 files and 100 kept that is f001.
            EXPECT_EQ(left.first(), QFileInfo(file(c.files - c.kept)).fileName());
        }
    }
    EXPECT_TRUE(sink.lines().empty());
}

TEST_F(Pruning, SubFoldersAndLinksAreNeverCountedSizedOrDeleted)
{
    makeFiles(2);
    // Older and larger than every other file, so counting it would change both totals and make it
    // the first to go.
    TestSupport::writeFile(dir.filePath("sub/inner"), 1000, kBase - 100);
    QDir().mkpath(dir.filePath("empty"));
    // Links are neither followed, counted nor deleted, whatever they name.
    QFile::link(dir.filePath("sub"), dir.filePath("linkToFolder"));
    QFile::link(dir.filePath("sub/inner"), dir.filePath("linkToFile"));
    FileSystemUtility::FolderScan scan;
    FileSystemUtility::collectFilesByAge(scan, folder());
    // Only f000 and f001 are counted: 2 files of 10 bytes each.
    EXPECT_EQ(scan.fileCount, 2u);
    EXPECT_EQ(scan.totalBytes, 20u);

    FileSystemUtility::deleteOldestFilesByCount(folder(), 0);
    FileSystemUtility::deleteOldestFilesBySize(folder(), 0);
    // Both limits of 0 remove the two regular files. QDir::Files still lists the link to a file,
    // but not the link to a folder.
    EXPECT_EQ(remaining(), QStringList{"linkToFile"});
    EXPECT_TRUE(QFileInfo(dir.filePath("linkToFile")).isSymLink());
    EXPECT_TRUE(QFileInfo::exists(dir.filePath("sub/inner")));
    EXPECT_TRUE(QFileInfo(dir.filePath("linkToFolder")).isSymLink());
    EXPECT_TRUE(QFileInfo::exists(dir.filePath("empty")));
}

TEST_F(Pruning, EqualTimesKeepTheListingOrder)
{
    TestSupport::writeFile(dir.filePath("a"), 1, kBase);
    TestSupport::writeFile(dir.filePath("b"), 1, kBase);
    TestSupport::writeFile(dir.filePath("c"), 1, kBase);
    std::vector<std::string> listing;
    // The directory's own order, unsorted, is what breaks ties between equal times.
    for (fs::directory_iterator it(folder()), end; it != end; ++it)
        listing.push_back(it->path().filename().string());

    // Three files of the same age with a limit of 2: the one deleted is the first in that listing.
    FileSystemUtility::deleteOldestFilesByCount(folder(), 2);
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QString::fromStdString(listing[0]))));
    EXPECT_EQ(remaining().size(), 2);
}

TEST_F(Pruning, BySizeDeletesOldestUpToTheFileThatCoversTheExcess)
{
    const struct {
        std::vector<qint64> sizes; // oldest first
        std::uint64_t limit;
        int kept;
    } cases[] = {
        {{10, 10, 10}, 30, 3}, // equal to the limit
        {{10, 10, 10}, 29, 2}, // one byte over: the oldest covers it
        {{0, 0, 10, 10}, 19, 1}, // empty files first, then the one with a byte
        {{5, 5, 10}, 11, 1}, // 9 over: 5 then 5
        {{10, 10, 10}, 0, 0},
    };
    // The excess is the total minus the limit, and the oldest files go until the bytes deleted
    // reach it; for 5, 5 and 10 bytes with a limit of 11, the excess is 9 and both 5-byte files
    // go.
    for (const auto& c : cases) {
        QDir(dir.path()).removeRecursively();
        QDir().mkpath(dir.path());
        for (std::size_t i = 0; i < c.sizes.size(); ++i)
            TestSupport::writeFile(file(int(i)), c.sizes[i], kBase + qint64(i));
        FileSystemUtility::deleteOldestFilesBySize(folder(), c.limit);
        const QStringList left = remaining();
        ASSERT_EQ(left.size(), c.kept) << "limit " << c.limit;
        if (c.kept > 0) {
            // The survivors are the newest ones, so the first left is file(count - kept).
            EXPECT_EQ(left.first(), QFileInfo(file(int(c.sizes.size()) - c.kept)).fileName());
        }
    }
    EXPECT_TRUE(sink.lines().empty());
}

TEST_F(Pruning, AFileThatCannotBeDeletedStillCountsAgainstTheExcess)
{
    makeFiles(3);
    // f000 can now be neither deleted nor changed, even by root, until locked is destroyed.
    Immutable locked(file(0));
    if (!locked.ok())
        GTEST_SKIP() << "this file system cannot make a file undeletable";
    FileSystemUtility::deleteOldestFilesBySize(folder(), 25);
    // f000 covered the 5 bytes of excess though it stayed, so f001 survives.
    EXPECT_EQ(remaining(), (QStringList{"f000", "f001", "f002"}));
    // One line for the failed deletion of f000, written with the qualified name of the function
    // that failed.
    const auto lines = sink.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" : E FileSystemUtility : ExceptionDeletingFile : function = "
                            "Tellan>`anonymous-namespace'>deleteFile : line "),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find("Comment In Log:     Exception: "), std::string::npos);

    sink.clear();
    // f000 and f001 are older than f002; f000 still cannot go, so only f001 is removed and one
    // failure is logged.
    FileSystemUtility::deleteOldestFilesByCount(folder(), 1);
    EXPECT_EQ(remaining(), (QStringList{"f000", "f002"}));
    EXPECT_EQ(sink.events(), std::vector<std::string>{"ExceptionDeletingFile"});
}

TEST_F(Pruning, AMissingFolderGivesOneErrorOfTheOperationCalled)
{
    const fs::path missing = folder() / "missing";
    FileSystemUtility::deleteOldestFilesByCount(missing, 1);
    FileSystemUtility::deleteOldestFilesBySize(missing, 1);
    // Each operation logs one error named after itself.
    EXPECT_EQ(sink.events(),
              (std::vector<std::string>{"ExceptionDeletingOldestFilesByCount", "ExceptionDeletingOldestFilesBySize"}));
    // Worded alike whatever the release's Boost adds to its own text.
    const std::string said = "Comment In Log:     Exception: boost::filesystem::directory_iterator::construct: No "
                             "such file or directory: \""
                             + missing.string() + "\"";
    // Every line quotes the exception text with the missing folder's path in quotes.
    for (const auto& line : sink.lines())
        EXPECT_NE(line.find(said), std::string::npos) << line;
}

TEST_F(Pruning, EmptyFolderDoesNothing)
{
    // A limit of zero on an empty folder has nothing to delete and logs nothing.
    FileSystemUtility::deleteOldestFilesByCount(folder(), 0);
    FileSystemUtility::deleteOldestFilesBySize(folder(), 0);
    EXPECT_TRUE(sink.lines().empty());
}

TEST_F(Pruning, FilesWhosePathsPassTheKernelLimitArePrunedLikeAnyOther)
{
    // The folder within the limit, as a Logs folder under a long home is;
    // the paths of its files beyond it.
    QString deep = dir.path();
    // Adds segments of up to 200 characters until the folder is within 40 of PATH_MAX. A slash and
    // a 47-character name then carry each file's path past the limit.
    while (deep.size() < PATH_MAX - 40)
        deep += "/" + QString(std::min(200, PATH_MAX - 41 - int(deep.size())), QLatin1Char('d'));
    ASSERT_TRUE(QDir().mkpath(deep));
    const fs::path folder = Tellan::LongPath::fromText(deep);
    std::vector<fs::path> files;
    // Qt cannot remove what lies past the limit, also when the test fails.
    struct Cleanup {
        std::vector<fs::path>& files;
        ~Cleanup()
        {
            for (const fs::path& file : files)
                Tellan::LongPath::remove(file);
        }
    } cleanup{files};
    for (int i = 0; i < 4; ++i) {
        const QString name = QString("ZorvikMusicHelper-v9.5.2.2478-21010%1-120000.log").arg(i);
        TestSupport::writeFile(dir.filePath(name), 100, kBase + i);
        files.push_back(folder / name.toStdString());
        // Each file is written where Qt can reach it, then moved into the deep folder through
        // LongPath.
        Tellan::LongPath::rename(Tellan::LongPath::fromText(dir.filePath(name)), files.back());
        ASSERT_TRUE(Tellan::LongPath::exists(files.back()));
        ASSERT_GT(files.back().string().size(), std::size_t(PATH_MAX));
    }
    // Four files of 100 bytes: the count limit removes files[0]. The size limit then faces 300
    // bytes against 150, and files[1] and files[2] cover that excess.
    FileSystemUtility::deleteOldestFilesByCount(folder, 3);
    FileSystemUtility::deleteOldestFilesBySize(folder, 150);
    EXPECT_TRUE(sink.lines().empty()) << sink.lines().front();
    EXPECT_FALSE(Tellan::LongPath::exists(files[0]));
    EXPECT_FALSE(Tellan::LongPath::exists(files[1]));
    EXPECT_FALSE(Tellan::LongPath::exists(files[2]));
    EXPECT_TRUE(Tellan::LongPath::exists(files[3]));
}
