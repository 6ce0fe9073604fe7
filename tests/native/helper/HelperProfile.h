#pragma once

// Real helper processes in a throw-away profile (HOME, XDG folders, runtime
// and temporary folders, the program beside a stand-in of the product), as
// the current user or as an ordinary one: what the helper's program tests
// share.

#include "ChildProgram.h"
#include "OrdinaryUser.h"
#include "ScopedEnvironment.h"
#include "WaitUntil.h"

#include "SingleApplication/QtLocalPeer.h"

#include "Foundation/ProductConstants.h"
#include "LongPath/LongPath.h"
#include "Platform/FileShare.h"

#include <QByteArray>
#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>

namespace HelperTests {

using TestSupport::waitUntil;

inline const QString helperName = "zorvik-music-helper";
inline const QString productExecutable = QString::fromUtf8(Tellan::Constants::productName) + ".exe";

inline QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Connects to a local socket; -1 when that fails.
inline int connectTo(const QString& socket)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(socket);
    std::memcpy(address.sun_path, name.constData(), std::min(sizeof(address.sun_path) - 1, size_t(name.size())));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0)
        return fd;
    ::close(fd);
    return -1;
}

// A frame of the single-instance channel that claims `length` bytes.
inline QByteArray frame(const QByteArray& payload, quint32 length)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out << qint8(1) << length;
    return bytes + payload;
}

// The command that runs `program` through setpriv with `setpriv` arguments,
// or directly when there are none.
inline QStringList commandAs(const QStringList& setpriv, const QString& program, const QStringList& arguments)
{
    return setpriv.isEmpty() ? QStringList{program} + arguments
                             : QStringList{"setpriv"} + setpriv + QStringList{program} + arguments;
}

// One helper process.
class Helper {
public:
    explicit Helper(const QStringList& command, const QProcessEnvironment& environment)
        : child_(command.first(), command.mid(1), environment)
    {
    }
    Helper(const QString& program, const QStringList& arguments, const QProcessEnvironment& environment)
        : Helper(QStringList{program} + arguments, environment)
    {
    }
    // The exit code, -2 after a signal; one still running after `ms` fails.
    int finish(int ms = 30000) { return child_.finish(ms); }
    // Lets one made by HelperProfile::startOnCue go.
    bool go() { return child_.write("\n"); }
    bool running() { return child_.running(); }
    QByteArray errors() { return child_.errors(); }
    void kill() { child_.kill(); }
    pid_t pid() const { return child_.pid(); }
    // Whether the process has `file` open.
    bool hasOpen(const QString& file)
    {
        const QString folder = QString("/proc/%1/fd").arg(child_.pid());
        for (const QFileInfo& fd : QDir(folder).entryInfoList(QDir::Files | QDir::System))
            if (fd.symLinkTarget() == file)
                return true;
        return false;
    }

private:
    TestSupport::ChildProgram child_;
};

class HelperProfile : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(profile_.isValid());
        for (const char* folder : {"home/.local/share", "home/.config", "home/.cache", "run", "tmp", "bin"})
            ASSERT_TRUE(QDir().mkpath(path(folder)));
        ASSERT_EQ(::chmod(QFile::encodeName(path("run")).constData(), 0700), 0);
        // The helper looks for the product beside itself: a link of its own.
        const QByteArray built = ZORVIK_TEST_BIN_DIR "/zorvik-music-helper";
        if (::link(built.constData(), QFile::encodeName(helper()).constData()) != 0) {
            ASSERT_TRUE(QFile::copy(built, helper()));
        }
        writeProduct(0755);

        environment_ = QProcessEnvironment::systemEnvironment();
        environment_.insert("HOME", path("home"));
        environment_.insert("XDG_DATA_HOME", path("home/.local/share"));
        environment_.insert("XDG_CONFIG_HOME", path("home/.config"));
        environment_.insert("XDG_CACHE_HOME", path("home/.cache"));
        environment_.insert("XDG_RUNTIME_DIR", path("run"));
        environment_.insert("TMPDIR", path("tmp"));
        environment_.remove("ZORVIK_PEER_LIMITS");
        environment_.insert("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=0");

        // The lock file as the helpers name it (same session here).
        const TestSupport::ScopedEnvironment data("XDG_DATA_HOME", path("home/.local/share"));
        lockFile_ = QtLocalPeer(nullptr, QString::fromUtf8(Tellan::Constants::helperApplicationName)).lockFileName();
    }

    // From now on, helpers run as `user` in a profile that is theirs. Empty,
    // or why that cannot be.
    QString runAs(const TestSupport::OrdinaryUser& user)
    {
        if (!user.ok())
            return user.why();
        if (!user.made())
            return QString();
        // They must reach it: a private temporary folder above it keeps them out.
        for (QDir up(profile_.path()); up.cdUp();) {
            struct stat folder = {};
            if (::stat(QFile::encodeName(up.path()).constData(), &folder) == 0 && !(folder.st_mode & S_IXOTH))
                return up.path() + " cannot be searched by another user";
        }
        if (!user.own(profile_.path()))
            return "cannot give the profile to " + QString::number(user.uid());
        setpriv_ = user.setprivArguments();
        return QString();
    }

    QString path(const QString& relative) const { return profile_.path() + "/" + relative; }
    QString helper() const { return path("bin/" + helperName); }
    QString logs() const { return path("home/.local/share/Zorvik Music/Logs"); }
    QString crashReports() const { return path("home/.local/share/Zorvik Music/User Data/Crashpad/reports"); }
    QString currentLog() const { return logs() + "/ZorvikMusicHelper.log"; }

    void writeProduct(int mode)
    {
        const QString product = path("bin/" + productExecutable);
        QFile file(product);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\nexit 0\n");
        file.close();
        ASSERT_EQ(::chmod(QFile::encodeName(product).constData(), mode_t(mode)), 0);
    }

    std::unique_ptr<Helper> start(const QStringList& arguments = {}) { return start(arguments, environment_); }
    std::unique_ptr<Helper> start(const QStringList& arguments, const QProcessEnvironment& environment)
    {
        return std::make_unique<Helper>(commandAs(setpriv_, helper(), arguments), environment);
    }

    // A start that waits until told to go (Helper::go), so that many can be
    // made to start at the same moment.
    std::unique_ptr<Helper> startOnCue(const QStringList& arguments)
    {
        const QStringList shell{"-c", "read cue; exec \"$0\" \"$@\"", helper()};
        const QStringList words = setpriv_.isEmpty() ? shell : setpriv_ + QStringList{"/bin/sh"} + shell;
        return std::make_unique<Helper>(setpriv_.isEmpty() ? QString("/bin/sh") : QString("setpriv"), words + arguments,
                                        environment_);
    }

    // Some process of this profile holds the single-instance lock.
    bool lockHeld() const
    {
        return Tellan::Platform::FileShare::native().isInUse(Tellan::LongPath::fromText(lockFile_));
    }

    // The socket that the lock file names: where the running helper listens.
    QString runningSocket() const
    {
        const QByteArray content = readAll(lockFile_);
        return content.endsWith('\n') ? QString::fromUtf8(content.left(content.indexOf('\n'))) : QString();
    }

    // Starts a helper and waits until it holds the lock and answers a later
    // start (which then forwards to it): the running helper, in its loop.
    std::unique_ptr<Helper> startRunning()
    {
        auto helper = start();
        EXPECT_TRUE(waitUntil([&] { return lockHeld() || !helper->running(); }));
        auto probe = start({"ready?"});
        EXPECT_EQ(probe->finish(), 0) << probe->errors().constData();
        EXPECT_TRUE(helper->running()) << helper->errors().constData();
        return helper;
    }

    // A later start reaches the running helper: it forwards and ends with 0.
    void expectReachable(Helper& running)
    {
        auto probe = start({"probe"});
        EXPECT_EQ(probe->finish(), 0) << probe->errors().constData();
        EXPECT_TRUE(running.running());
    }

    void stop(Helper& running)
    {
        auto kill = start({"--kill"});
        EXPECT_EQ(kill->finish(), 0) << kill->errors().constData();
        EXPECT_EQ(running.finish(), 0);
    }

    QStringList archivedHelperLogs() const
    {
        return QDir(logs()).entryList({"ZorvikMusicHelper-v*.log"}, QDir::Files, QDir::Name);
    }

    QTemporaryDir profile_;
    QProcessEnvironment environment_;
    QString lockFile_;
    QStringList setpriv_;
};

} // namespace HelperTests
