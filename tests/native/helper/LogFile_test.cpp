// The helper's log file as the disk holds it, on real files: made new and
// held, appended to with CR LF in one write, cut back after a short write,
// moved and removed under its hold, and copied from its open description.
#include "LogFile.h"

#include "LongPath/FileInUse.h"
#include "Platform/Platform.h"

#include "ScriptedFiles.h"

#include <QTemporaryDir>

#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <iterator>
#include <string>

namespace fs = boost::filesystem;

namespace {

class LogFileTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(temp.isValid()); }

    fs::path path(const char* name) const { return fs::path(temp.path().toStdString()) / name; }
    static std::string read(const fs::path& file)
    {
        fs::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static void write(const fs::path& file, const std::string& content)
    {
        fs::ofstream(file, std::ios::binary) << content;
    }

    QTemporaryDir temp;
    TestSupport::ScriptedFiles files;
    const Tellan::Platform::ScopedInstall<Tellan::Platform::Files> installed{&files};
};

TEST_F(LogFileTest, IsMadeNewAndHeldAndNeverTakesUpAnotherFile)
{
    const fs::path theirs = path("theirs.log");
    write(theirs, "someone else's");
    Tellan::LogFile file;
    EXPECT_FALSE(file.create(theirs));
    EXPECT_FALSE(file.isOpen());
    EXPECT_EQ(read(theirs), "someone else's");

    const fs::path mine = path("mine.log");
    ASSERT_TRUE(file.create(mine));
    EXPECT_TRUE(file.isOpen());
    EXPECT_TRUE(file.isAt(mine));
    EXPECT_EQ(file.size(), 0u);
    EXPECT_FALSE(Tellan::FileInUse(mine).held()) << "not held while open";
    file.close();
    EXPECT_TRUE(Tellan::FileInUse(mine).held());
}

TEST_F(LogFileTest, EachAppendIsOneWriteWithCrLfAndAShortOneIsCutBack)
{
    const fs::path log = path("current.log");
    Tellan::LogFile file;
    ASSERT_TRUE(file.create(log));
    files.appends = 0;
    EXPECT_TRUE(file.append("one\ntwo\n"));
    EXPECT_EQ(files.appends.load(), 1);
    EXPECT_EQ(file.size(), 10u);

    // Room for part of the text only, as on a full disk: the file ends
    // where it did.
    files.room = 4;
    EXPECT_FALSE(file.append("three\n"));
    files.room = -1;
    EXPECT_EQ(file.size(), 10u);
    EXPECT_TRUE(file.append("four\n"));
    EXPECT_EQ(read(log), "one\r\ntwo\r\nfour\r\n");
}

TEST_F(LogFileTest, MovesAwayOnlyWhatItHoldsOrWhatNoOneHolds)
{
    const fs::path log = path("current.log");
    const fs::path archive = path("archive.log");
    Tellan::LogFile file;
    ASSERT_TRUE(file.create(log));
    ASSERT_TRUE(file.append("line\n"));
    ASSERT_TRUE(file.moveAway(log, archive));
    EXPECT_FALSE(file.isOpen());
    EXPECT_EQ(read(archive), "line\r\n");

    // Another holder's file at the name stays, and so does this one.
    write(log, "theirs");
    const Tellan::FileInUse theirs(log);
    ASSERT_TRUE(theirs.held());
    ASSERT_TRUE(file.create(path("other.log")));
    EXPECT_FALSE(file.moveAway(log, path("elsewhere.log")));
    EXPECT_TRUE(file.isOpen());
    EXPECT_EQ(read(log), "theirs");
}

TEST_F(LogFileTest, DiscardRemovesTheFileItHolds)
{
    const fs::path log = path("current.log");
    Tellan::LogFile file;
    ASSERT_TRUE(file.create(log));
    file.discard(log);
    EXPECT_FALSE(file.isOpen());
    EXPECT_FALSE(fs::exists(log));
}

// Removed from under it, the open file still holds its lines: copied whole,
// with the trailer, into a new file, or not at all.
TEST_F(LogFileTest, CopiesWhatTheOpenFileHoldsIntoANewFileOnly)
{
    const fs::path log = path("current.log");
    Tellan::LogFile file;
    ASSERT_TRUE(file.create(log));
    ASSERT_TRUE(file.append("kept\n"));
    ASSERT_TRUE(fs::remove(log));

    const fs::path taken = path("taken.log");
    write(taken, "someone else's");
    EXPECT_FALSE(file.copyTo(taken, "trailer\n"));
    EXPECT_EQ(read(taken), "someone else's");

    // A disk that fills half way leaves no copy behind.
    const fs::path partial = path("partial.log");
    files.room = 3;
    EXPECT_FALSE(file.copyTo(partial, "trailer\n"));
    files.room = -1;
    EXPECT_FALSE(fs::exists(partial));

    const fs::path copy = path("copy.log");
    EXPECT_TRUE(file.copyTo(copy, "trailer\n"));
    EXPECT_EQ(read(copy), "kept\r\ntrailer\r\n");
}

// Another process makes the file just after the test for it: the test finds
// nothing there.
class FileMadeAfterTheCheck : public TestSupport::ScriptedFiles {
public:
    explicit FileMadeAfterTheCheck(const fs::path& made) : made(made) {}
    Tellan::Platform::FileStamp statusOf(const fs::path& path, Links links) override
    {
        return path == made ? Tellan::Platform::FileStamp() : ScriptedFiles::statusOf(path, links);
    }

private:
    const fs::path made;
};

TEST_F(LogFileTest, AFileAnotherMadeMeanwhileIsNotTakenAsOurs)
{
    const fs::path log = path("current.log");
    write(log, "");
    FileMadeAfterTheCheck lying(log);
    const Tellan::Platform::ScopedInstall<Tellan::Platform::Files> install(&lying);
    Tellan::LogFile file;
    EXPECT_FALSE(file.create(log));
    EXPECT_FALSE(file.isOpen());
    EXPECT_TRUE(fs::exists(log));
}

} // namespace
