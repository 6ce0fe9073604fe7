// Where the single-instance channel lives: its names, the user's private
// folder, the lock file and the listening socket the session gives. The session look-up is kept for the process once
// found, so the peers that show it are made in one test, in a process of its own, the one without the function first.
#include "OwnProcess.h"
#include "ScopedEnvironment.h"
#include "ScriptedSession.h"

#include "SingleApplication/QtLocalPeer.h"

#include "LongPath/LongPath.h"
#include "Platform/Session.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace {

using Tellan::Platform::ScopedInstall;
using Tellan::Platform::Session;

TEST(QtLocalPeerName, LockFileInTheDataFolderSocketInThePrivateFolderBothNamedAfterIdAndSession)
{
    if (!TestSupport::inOwnProcess())
        return TestSupport::runInOwnProcess();
    int argc = 1;
    char name[] = "QtLocalPeerName_test";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    QTemporaryDir runtime;
    QTemporaryDir data;
    TestSupport::ScopedEnvironment environment("XDG_DATA_HOME", data.path());
    TestSupport::ScriptedSession session;
    session.folder = runtime.path();
    ScopedInstall<Session> install(&session);
    // Lock files in the product's Data folder, made when missing; sockets
    // under the holder's process number (4242).
    const QString dataFolder = data.path() + "/Zorvik Music/Data/";
    const auto expectNames = [&](const QtLocalPeer& peer, const QString& name) {
        EXPECT_EQ(peer.lockFileName(), dataFolder + name + "-lockfile");
        EXPECT_EQ(peer.serverName(), runtime.path() + "/" + name + "-1092");
        struct stat info = {};
        EXPECT_EQ(::stat(QFile::encodeName(peer.lockFileName()).constData(), &info), 0) << name.toStdString();
        EXPECT_EQ(info.st_mode & 07777, 0600u) << "only the user may read or write it";
    };

    session.hasSessionFunction = false;
    expectNames(QtLocalPeer(nullptr, "Zorvik Music Helper"), "qtlocalpeer-Zorvik-4a53");
    session.hasSessionFunction = true;

    session.sessionId = 0x1a;
    const struct {
        QString id;
        QString name;
    } cases[] = {
        {"Zorvik Music Helper", "qtlocalpeer-Zorvik-4a53-1a"},
        {"123 456!", "qtlocalpeer--f67d-1a"},
    };
    for (const auto& c : cases)
        expectNames(QtLocalPeer(nullptr, c.id), c.name);

    // No id: the executable's path in lower case, its file name's letters.
    const QString path = QCoreApplication::applicationFilePath().toLower();
    const QByteArray pathBytes = path.toUtf8();
    QtLocalPeer unnamed(nullptr, QString());
    EXPECT_EQ(unnamed.applicationId(), path);
    expectNames(unnamed, "qtlocalpeer-qtloca-"
                             + QString::number(qChecksum(pathBytes.constData(), uint(pathBytes.size())), 16) + "-1a");

    // Another session, another running instance.
    QtLocalPeer first(nullptr, "Zorvik Music Helper");
    EXPECT_FALSE(first.isClient());
    session.sessionId = 0x2b;
    QtLocalPeer other(nullptr, "Zorvik Music Helper");
    expectNames(other, "qtlocalpeer-Zorvik-4a53-2b");
    EXPECT_FALSE(other.isClient());
    EXPECT_EQ(session.lookUps, 2) << "looked up again only after a failed look-up";

    // Without a private folder the lock still decides: the holder runs deaf
    // and a later start cannot reach it.
    session.folder.clear();
    session.sessionId = 0x3c;
    const QtLocalPeer::Limits limits = QtLocalPeer::limits();
    QtLocalPeer::setLimits({limits.frameMilliseconds, 300, limits.maxConnections});
    QtLocalPeer deaf(nullptr, "Zorvik Music Helper");
    EXPECT_EQ(deaf.serverName(), "");
    EXPECT_FALSE(deaf.isClient());
    QtLocalPeer later(nullptr, "Zorvik Music Helper");
    EXPECT_TRUE(later.isClient());
    EXPECT_FALSE(later.sendMessage("hello", 1000, true));
    EXPECT_EQ(later.sendFailure(), QtLocalPeer::SendFailure::Unreachable);
    QtLocalPeer::setLimits(limits);
}

class PrivateTempPath : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(base_.isValid());
        environment_.set("TMPDIR", base_.path()).unset("XDG_RUNTIME_DIR");
    }
    QString fallback() const { return base_.path() + "/runtime-" + QString::number(::geteuid()); }
    static QString privateTempPath(bool* ok)
    {
        std::string folder;
        *ok = Session::native().getPrivateTempPath(&folder);
        return QString::fromStdString(folder);
    }
    static unsigned mode(const QString& path)
    {
        struct stat info = {};
        ::lstat(QFile::encodeName(path).constData(), &info);
        return info.st_mode & 07777;
    }

    QTemporaryDir base_;
    TestSupport::ScopedEnvironment environment_;
};

TEST_F(PrivateTempPath, RuntimeFolderWhenItIsTheUsersAlone)
{
    QTemporaryDir runtime; // 0700
    environment_.set("XDG_RUNTIME_DIR", runtime.path());
    bool ok = false;
    EXPECT_EQ(privateTempPath(&ok), runtime.path());
    EXPECT_TRUE(ok);

    const QString open = base_.path() + "/open";
    ASSERT_EQ(::mkdir(QFile::encodeName(open).constData(), 0755), 0);
    const QString tooLong = base_.path() + "/" + QString(70, 'l');
    ASSERT_EQ(::mkdir(QFile::encodeName(tooLong).constData(), 0700), 0);
    // A link, even to our own private folder: its owner may repoint it.
    const QString link = base_.path() + "/link";
    ASSERT_TRUE(QFile::link(runtime.path(), link));
    // Ours and closed to others, but we cannot make anything in it.
    const QString readOnly = base_.path() + "/read-only";
    ASSERT_EQ(::mkdir(QFile::encodeName(readOnly).constData(), 0500), 0);
    for (const QString& unsuitable : {open, tooLong, link, readOnly, base_.path() + "/missing", QString("relative")}) {
        environment_.set("XDG_RUNTIME_DIR", unsuitable);
        EXPECT_EQ(privateTempPath(&ok), fallback()) << unsuitable.toStdString();
        EXPECT_TRUE(ok);
        EXPECT_EQ(mode(fallback()), 0700u);
    }
}

TEST_F(PrivateTempPath, FolderUnderTheTemporaryFolderMadePrivateOrRefused)
{
    bool ok = false;
    EXPECT_EQ(privateTempPath(&ok), fallback());
    EXPECT_TRUE(ok);
    EXPECT_EQ(mode(fallback()), 0700u);

    // Ours but opened up: closed again.
    ASSERT_EQ(::chmod(QFile::encodeName(fallback()).constData(), 0777), 0);
    EXPECT_EQ(privateTempPath(&ok), fallback());
    EXPECT_EQ(mode(fallback()), 0700u);

    // A link to a private folder of ours is not the folder.
    ASSERT_TRUE(QDir(fallback()).removeRecursively());
    QTemporaryDir elsewhere;
    ASSERT_TRUE(QFile::link(elsewhere.path(), fallback()));
    privateTempPath(&ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(Tellan::Platform::getLastError(), Tellan::Platform::ERROR_ACCESS_DENIED_CODE);
    ASSERT_TRUE(QFile::remove(fallback()));

    if (::geteuid() != 0)
        GTEST_SKIP() << "another owner needs root";
    const auto plant = [this](const QString& name, bool folder) {
        const QString entry = fallback() + "/" + name;
        const bool made = folder ? QDir().mkpath(entry) : QFile(entry).open(QIODevice::WriteOnly);
        return made && ::chown(QFile::encodeName(entry).constData(), 65534, 65534) == 0;
    };

    // Open to others a while: what they left there goes, ours stays.
    privateTempPath(&ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(::chmod(QFile::encodeName(fallback()).constData(), 0777), 0);
    ASSERT_TRUE(plant("qtlocalpeer-Zorvik-4a53-lockfile", false));
    ASSERT_TRUE(plant("qtlocalpeer-Zorvik-4a53", true));
    ASSERT_TRUE(QFile(fallback() + "/ours").open(QIODevice::WriteOnly));
    EXPECT_EQ(privateTempPath(&ok), fallback());
    EXPECT_TRUE(ok);
    EXPECT_EQ(QDir(fallback()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System), QStringList{"ours"});
    EXPECT_EQ(mode(fallback()), 0700u);

    // What cannot go (a folder of theirs that holds something): not used.
    ASSERT_TRUE(plant("theirs/inside", true));
    ASSERT_EQ(::chown(QFile::encodeName(fallback() + "/theirs").constData(), 65534, 65534), 0);
    privateTempPath(&ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(Tellan::Platform::getLastError(), Tellan::Platform::ERROR_ACCESS_DENIED_CODE);
    ASSERT_TRUE(QDir(fallback()).removeRecursively());

    // Someone else's folder under our name.
    ASSERT_TRUE(QDir().mkdir(fallback()));
    ASSERT_EQ(::chown(QFile::encodeName(fallback()).constData(), 65534, 65534), 0);
    privateTempPath(&ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(Tellan::Platform::getLastError(), Tellan::Platform::ERROR_ACCESS_DENIED_CODE);
}

unsigned modeOf(const QString& path)
{
    struct stat info = {};
    ::lstat(QFile::encodeName(path).constData(), &info);
    return info.st_mode;
}

// The lock file: this user's alone, whatever was done to its mode; what is
// not a regular file of this user is not opened.
TEST(SessionLockFile, OwnersAloneAndOnlyARegularFileOfOurs)
{
    QTemporaryDir dir;
    const QString lock = dir.filePath("lock");
    const auto path = [&](const QString& name) { return Tellan::LongPath::fromText(dir.filePath(name)); };
    Session& session = Session::native();
    int fd = session.openLockFile(path("lock"));
    ASSERT_GE(fd, 0);
    EXPECT_EQ(modeOf(lock), S_IFREG | 0600u);
    EXPECT_TRUE(session.isLockFileAt(fd, path("lock")));
    for (const mode_t changed : {0644, 0}) {
        ASSERT_EQ(::chmod(QFile::encodeName(lock).constData(), changed), 0);
        EXPECT_TRUE(session.isLockFileAt(fd, path("lock")));
        EXPECT_EQ(modeOf(lock), S_IFREG | 0600u) << "put back from " << changed;
        ASSERT_EQ(::chmod(QFile::encodeName(lock).constData(), changed), 0);
        const int again = session.openLockFile(path("lock"));
        EXPECT_GE(again, 0);
        EXPECT_EQ(modeOf(lock), S_IFREG | 0600u) << "opened from " << changed;
        ::close(again);
    }
    // Removed, or another file at its name: no longer the lock file.
    ASSERT_TRUE(QFile::rename(lock, lock + ".moved"));
    EXPECT_FALSE(session.isLockFileAt(fd, path("lock")));
    QFile(lock).open(QIODevice::WriteOnly);
    EXPECT_FALSE(session.isLockFileAt(fd, path("lock")));
    ::close(fd);

    EXPECT_EQ(session.openLockFile(path("missing/lock")), -1);
    EXPECT_EQ(Tellan::Platform::getLastError(), Tellan::Platform::ERROR_PATH_NOT_FOUND_CODE);
    ASSERT_TRUE(QDir(dir.path()).mkdir("folder"));
    ASSERT_TRUE(QFile::link(lock, dir.filePath("link")));
    QStringList inTheWay{"folder", "link"};
    if (::geteuid() == 0) {
        QFile(dir.filePath("theirs")).open(QIODevice::WriteOnly);
        ASSERT_EQ(::chown(QFile::encodeName(dir.filePath("theirs")).constData(), 4242, 4242), 0);
        inTheWay << "theirs";
    }
    for (const QString& name : inTheWay) {
        EXPECT_EQ(session.openLockFile(path(name)), -1) << name.toStdString();
        EXPECT_EQ(Tellan::Platform::getLastError(), Tellan::Platform::ERROR_ACCESS_DENIED_CODE) << name.toStdString();
    }
    EXPECT_EQ(modeOf(dir.filePath("link")) & S_IFMT, unsigned(S_IFLNK)) << "left as it was";
}

// The listening socket: this user's alone, kept by clean-ups of the runtime
// folder; connections come one by one, and none waiting says so.
TEST(SessionListener, SocketOfTheUsersAloneThatGivesItsConnections)
{
    QTemporaryDir dir;
    const QString socket = dir.filePath("socket");
    Session& session = Session::native();
    const int listener = session.listenLocal(socket.toStdString());
    ASSERT_GE(listener, 0);
    EXPECT_EQ(modeOf(socket), S_IFSOCK | S_ISVTX | 0600u);
    EXPECT_EQ(session.acceptLocal(listener), -1);
    EXPECT_EQ(Tellan::Platform::getLastError(), Tellan::Platform::WSAEWOULDBLOCK_CODE);

    const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, QFile::encodeName(socket).constData(), size_t(socket.size()));
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    const int connection = session.acceptLocal(listener);
    EXPECT_GE(connection, 0);
    EXPECT_TRUE(session.isPeerOfCurrentUser(connection));
    session.closeLocal(connection);
    ::close(client);
    session.closeLocal(listener);
    EXPECT_TRUE(QFileInfo::exists(socket)) << "the file stays";

    EXPECT_EQ(session.listenLocal(socket.toStdString()), -1) << "something stands at the name";
    EXPECT_EQ(session.listenLocal(dir.filePath(QString(110, 'l')).toStdString()), -1);
    EXPECT_EQ(Tellan::Platform::getLastError(), Tellan::Platform::ERROR_FILENAME_EXCED_RANGE_CODE);
}

} // namespace
