/*
 * Tests the installed FileShare service and FileInUse holds on Linux. A hold excludes every other
 * open description, in this process or another. Removing or renaming a held file fails with the
 * sharing-violation code. writersOf tells whether anyone has the file open for writing, and the
 * removal steps take a handle under which writers are kept out. OtherProcess starts
 * fileshare_child with a mode and a path, waits for it to say "ready", and lets it go by closing
 * its input. The other-user test runs the same child under setpriv and needs root.
 */
#include "Platform/FileShare.h"
#include "FileSystem/FileSystemUtility.h"
#include "LongPath/FileInUse.h"
#include "LongPath/LongPath.h"
#include "Platform/Platform.h"

#include "ChildProgram.h"
#include "RecordingSink.h"
#include "TempProfile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using Tellan::FileInUse;
using Tellan::Platform::FileShare;
using Tellan::Platform::Installed;
namespace fs = boost::filesystem;

namespace {

class FileShareTest : public ::testing::Test {
protected:
    // Writes a file of the given size and last-write time into the temporary folder, then returns
    // its path as file-system bytes.
    fs::path file(const char* name, qint64 size = 4, qint64 lastWrite = 1600000000)
    {
        const QString path = dir.filePath(name);
        TestSupport::writeFile(path, size, lastWrite);
        return fs::path(QFile::encodeName(path).toStdString());
    }
    static FileShare& share() { return Installed<FileShare>::get(); }
    static bool openForWriting(const fs::path& path)
    {
        // Only Writers::Open counts; None and Unknown both give false.
        return share().writersOf(path) == Tellan::Platform::Writers::Open;
    }

    QTemporaryDir dir;
};

// Another process holding or writing the file, until stop() or destruction.
class OtherProcess {
public:
    OtherProcess(const char* mode, const fs::path& path)
        : child_(TestSupport::testProgram("fileshare_child"), {mode, QString::fromStdString(path.string())})
    {
        // Blocks until the child's first line; anything but exactly "ready", including a child
        // that failed to start, leaves ready() false.
        ready_ = child_.nextLine() == "ready";
    }
    ~OtherProcess() { stop(); }
    bool ready() const { return ready_; }
    // Lets go, and waits for the process to end.
    void stop()
    {
        // A test that stops early is not stopped a second time by the destructor.
        if (stopped_)
            return;
        stopped_ = true;
        // Closing the child's input is its cue to release the file and exit, and it must exit with
        // status 0.
        child_.closeInput();
        EXPECT_EQ(child_.finish(), 0);
    }

private:
    TestSupport::ChildProgram child_;
    bool ready_ = false;
    bool stopped_ = false;
};

TEST_F(FileShareTest, AHoldIsSeenByEveryOtherDescriptionUntilReleased)
{
    const fs::path path = file("held.log");
    EXPECT_FALSE(share().isInUse(path));
    {
        FileInUse hold(path);
        ASSERT_TRUE(hold.held());
        EXPECT_TRUE(share().isInUse(path));

        // A second holder, even in this process, is refused as Windows refuses
        // a second open without sharing.
        FileInUse second(path);
        // The first hold is still alive, so this open must be refused even though it comes from
        // the same process.
        EXPECT_FALSE(second.held());
        EXPECT_EQ(Tellan::Platform::getLastError(), Tellan::Platform::ERROR_SHARING_VIOLATION_CODE);

        // The hold moves to the new object: the old one no longer reports held, yet the path stays
        // in use until moved dies at the end of the block.
        FileInUse moved(std::move(hold));
        EXPECT_FALSE(hold.held());
        EXPECT_TRUE(share().isInUse(path));
    }
    // Both holders are gone, so nothing keeps the file in use.
    EXPECT_FALSE(share().isInUse(path));

    // A missing file gives no hold and the file-not-found code, not a sharing violation.
    FileInUse missing(path.parent_path() / "missing.log");
    EXPECT_FALSE(missing.held());
    EXPECT_EQ(Tellan::Platform::getLastError(), Tellan::Platform::ERROR_FILE_NOT_FOUND_CODE);
    EXPECT_FALSE(share().isInUse(path.parent_path() / "missing.log"));
}

TEST_F(FileShareTest, AFileHeldByAnotherProcessCannotBeMovedOrDeleted)
{
    const fs::path held = file("held.log");
    const fs::path other = file("other.log");
    OtherProcess holder("hold", held);
    ASSERT_TRUE(holder.ready());
    EXPECT_TRUE(share().isInUse(held));

    // The code is cleared before each step, so a stale value left by an earlier call cannot pass
    // the check.
    Tellan::Platform::setLastError(0);
    EXPECT_FALSE(Tellan::LongPath::remove(held));
    EXPECT_EQ(Tellan::Platform::getLastError(), Tellan::Platform::ERROR_SHARING_VIOLATION_CODE);

    Tellan::Platform::setLastError(0);
    // rename's own result is not read; the error code and the files that exist afterwards tell the
    // outcome.
    Tellan::LongPath::rename(held, held.parent_path() / "moved.log");
    EXPECT_EQ(Tellan::Platform::getLastError(), Tellan::Platform::ERROR_SHARING_VIOLATION_CODE);

    // Nor may another file replace it.
    Tellan::LongPath::rename(other, held);
    EXPECT_EQ(Tellan::Platform::getLastError(), Tellan::Platform::ERROR_SHARING_VIOLATION_CODE);
    EXPECT_TRUE(fs::exists(held));
    EXPECT_TRUE(fs::exists(other));
    EXPECT_FALSE(fs::exists(held.parent_path() / "moved.log"));

    // Once the child has exited, the same rename and removal succeed.
    holder.stop();
    EXPECT_FALSE(share().isInUse(held));
    Tellan::LongPath::rename(held, held.parent_path() / "moved.log");
    EXPECT_TRUE(fs::exists(held.parent_path() / "moved.log"));
    EXPECT_TRUE(Tellan::LongPath::remove(held.parent_path() / "moved.log"));
}

TEST_F(FileShareTest, PruningLeavesAHeldFileAndSaysSo)
{
    // With a count limit of one, a-oldest.log and b.log are the two oldest to go; the hold keeps
    // the first, so only b.log goes.
    const fs::path held = file("a-oldest.log", 4, 1600000000);
    file("b.log", 4, 1600000001);
    file("c.log", 4, 1600000002);
    TestSupport::RecordingSink& sink = TestSupport::installRecordingSink();
    FileInUse hold(held);
    ASSERT_TRUE(hold.held());

    Tellan::FileSystemUtility::deleteOldestFilesByCount(held.parent_path(), 1);

    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files, QDir::Name), (QStringList{"a-oldest.log", "c.log"}));
    const auto lines = sink.linesWithEvent("ExceptionDeletingFile");
    ASSERT_EQ(lines.size(), 1u);
    // The failure is logged once, as an error from FileSystemUtility.
    EXPECT_NE(lines[0].find(" : E FileSystemUtility : ExceptionDeletingFile : "), std::string::npos) << lines[0];
}

TEST_F(FileShareTest, AWriterInAnyProcessIsSeen)
{
    const fs::path path = file("dump.dmp");
    EXPECT_FALSE(openForWriting(path));

    // Readers do not count.
    const int reader = ::open(path.c_str(), O_RDONLY);
    // A descriptor opened only for reading must not turn the answer to Open.
    ASSERT_GE(reader, 0);
    EXPECT_FALSE(openForWriting(path));
    ::close(reader);

    {
        // The writer is seen only while the child holds it; leaving the block stops the child.
        OtherProcess writer("write", path);
        ASSERT_TRUE(writer.ready());
        EXPECT_TRUE(openForWriting(path));
    }
    EXPECT_FALSE(openForWriting(path));

    // A writer in this same process is seen too.
    const int ownWriter = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(ownWriter, 0);
    EXPECT_TRUE(openForWriting(path));
    ::close(ownWriter);

    // What is no regular file cannot be told.
    EXPECT_EQ(share().writersOf(path.parent_path()), Tellan::Platform::Writers::Unknown);
    EXPECT_EQ(share().writersOf(path.parent_path() / "missing.dmp"), Tellan::Platform::Writers::Unknown);
}

// Another user cannot lease root's files, so their writers cannot be told:
// a file then goes only when it stood unchanged since the pass before.
TEST_F(FileShareTest, AnotherUsersFileGoesOnlyOnceItStoodUnchangedSinceThePassBefore)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    // Checks each folder above the temporary one; one that others may not search would keep uid
    // 4242 from reaching the file at all.
    for (QDir up(dir.path()); up.cdUp();) {
        struct stat folder = {};
        if (::stat(QFile::encodeName(up.path()).constData(), &folder) == 0 && !(folder.st_mode & S_IXOTH))
            GTEST_SKIP() << up.path().toStdString() << " cannot be searched by another user";
    }
    // Lets the other user remove entries in the folder itself.
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0777), 0);
    const fs::path settled = file("settled.log"), fresh = file("new.log");
    const auto removeAsAnother = [](const fs::path& path, const char* when) {
        // setpriv runs fileshare_child as uid and gid 4242 with no extra groups; the child reports
        // on its first line what it did.
        TestSupport::ChildProgram child("setpriv", {"--reuid", "4242", "--regid", "4242", "--clear-groups",
                                                    TestSupport::testProgram("fileshare_child"), "remove",
                                                    QString::fromStdString(path.string()), when});
        const QByteArray said = child.nextLine();
        EXPECT_EQ(child.finish(), 0) << child.errors().constData();
        return said.toStdString();
    };

    EXPECT_EQ(removeAsAnother(fresh, "new"), "notQuiet");
    EXPECT_EQ(removeAsAnother(settled, "settled"), "removed");
    EXPECT_TRUE(fs::exists(fresh));
    EXPECT_FALSE(fs::exists(settled));
    // Hidden entries are listed too, so that anything the removal set aside under another name
    // would show.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"new.log"}) << "something left aside";
}

// The removal's own steps: a move that never replaces, and a handle under
// which no writer can open the file and no one else can hold or move it.
TEST_F(FileShareTest, ARemovalsHandleKeepsWritersOutAndTheFileMarked)
{
    const fs::path path = file("judged.log");
    const fs::path taken = file("taken.log");
    // The target exists, so the move is refused with the already-exists code; taken keeps its four
    // bytes.
    EXPECT_FALSE(share().moveNoReplace(path, taken));
    EXPECT_EQ(Tellan::Platform::getLastError(), Tellan::Platform::ERROR_ALREADY_EXISTS_CODE);
    EXPECT_TRUE(fs::exists(path));
    EXPECT_EQ(fs::file_size(taken), 4u);

    Tellan::Platform::Writers writers = Tellan::Platform::Writers::Unknown;
    // With no writer the handle is granted and writers is set to None through the out parameter.
    const int handle = share().openForRemoval(path, writers);
    ASSERT_GE(handle, 0);
    EXPECT_EQ(writers, Tellan::Platform::Writers::None);
    EXPECT_FALSE(share().isHeldByAnother(handle));
    EXPECT_TRUE(share().isInUse(path));
    // Under the handle a fresh hold is refused as well.
    EXPECT_FALSE(FileInUse(path).held());
    // O_NONBLOCK makes an open that would break a lease fail at once with EWOULDBLOCK instead of
    // waiting.
    const int refused = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_EQ(refused, -1) << "a writer opened the file under the lease";
    EXPECT_EQ(errno, EWOULDBLOCK);
    // Closes the descriptor only in the failing case, so the test does not leak it.
    if (refused >= 0)
        ::close(refused);
    // Releasing the handle lifts the lease, so the path is no longer in use and a writer may open
    // it.
    share().releaseInUse(handle);

    EXPECT_FALSE(share().isInUse(path));
    const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(writer, 0);
    // Someone writing: no lease, and the removal is told so.
    const int judged = share().openForRemoval(path, writers);
    EXPECT_EQ(writers, Tellan::Platform::Writers::Open);
    share().releaseInUse(judged);
    ::close(writer);

    const fs::path moved = path.parent_path() / "moved.log";
    // With no holder left, the move to a free name and the unlink both succeed.
    EXPECT_TRUE(share().moveNoReplace(path, moved));
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(share().unlink(moved));
    EXPECT_FALSE(fs::exists(moved));
}

// Testing for writers takes a read lease for a moment; a writer that opens
// the file meanwhile breaks it, and neither side may suffer for it: no signal
// ends the tester, and the writer's open succeeds.
TEST_F(FileShareTest, WritersOpeningDuringTheTestNeitherFailNorEndTheProcess)
{
    const fs::path path = file("busy.log");
    std::atomic<bool> stop{false};
    std::atomic<int> failedOpens{0};
    // Each FileInUse opens the file in a loop; a failed open is counted, since the writer must
    // never lose to the test.
    std::thread writer([&] {
        while (!stop) {
            FileInUse hold(path);
            if (!hold.held())
                ++failedOpens;
        }
    });
    // Many passes, so that some of the writer's opens land while the lease is held; the answers
    // are ignored, only the process surviving and the count matter.
    for (int i = 0; i < 20000; ++i)
        openForWriting(path);
    stop = true;
    writer.join();
    EXPECT_EQ(failedOpens, 0);
}

} // namespace
