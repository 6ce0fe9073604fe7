#include "SingleApplication/QtLocalPeer.h"

#include "Logging/Log.h"
#include "LongPath/LongPath.h"
#include "Platform/Session.h"
#include "Storage/Storage.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QRegExp>
#include <QThread>

#include <exception>

using namespace Tellan::Platform;
using QtLP_Private::LocalPeerSender;
using QtLP_Private::QtLockedFile;

namespace {

// Looked up once per process; a failed look-up is tried again by the next peer.
Session::ProcessIdToSessionIdFunction& processIdToSessionId()
{
    static auto* function = new Session::ProcessIdToSessionIdFunction();
    return *function;
}

QtLocalPeer::Limits limitsFromEnvironment()
{
    QtLocalPeer::Limits limits;
    const QString text = qEnvironmentVariable("ZORVIK_PEER_LIMITS");
    for (const QString& item : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        bool ok = false;
        const int value = item.section(QLatin1Char('='), 1).toInt(&ok);
        const QString name = item.section(QLatin1Char('='), 0, 0);
        if (!ok || value < 1)
            continue;
        if (name == QLatin1String("frame"))
            limits.frameMilliseconds = value;
        else if (name == QLatin1String("wait"))
            limits.waitMilliseconds = value;
        else if (name == QLatin1String("connections"))
            limits.maxConnections = value;
    }
    return limits;
}

QtLocalPeer::Limits& processLimits()
{
    static QtLocalPeer::Limits limits = limitsFromEnvironment();
    return limits;
}

// While the holder takes nothing, how often a start looks whether the lock
// came free or the holder listens somewhere new, and how soon it sends again
// after a connection that ended unanswered (the first time: at once).
constexpr unsigned long lookMilliseconds = 25;
constexpr int resendMilliseconds = 250;

// Where a start sends: the socket the lock file names, and which file that
// is, so that a holder listening anew at the same path counts as new.
struct Target {
    QString path;
    FileStamp stamp;

    bool operator==(const Target& other) const
    {
        return path == other.path && stamp.valid == other.stamp.valid && (!stamp.valid || stamp.sameFile(other.stamp));
    }
};

} // namespace

QtLocalPeer::Limits QtLocalPeer::limits() { return processLimits(); }

void QtLocalPeer::setLimits(const Limits& limits) { processLimits() = limits; }

QtLocalPeer::QtLocalPeer(QObject* parent, const QString& appId)
    : QObject(parent), id(appId), limits_(limits()),
      server(new QtLP_Private::LocalPeerReceiver(limits_.frameMilliseconds, limits_.maxConnections, this)),
      socket(this), sender(socket)
{
    QString prefix = id;
    if (id.isEmpty()) {
        id = QCoreApplication::applicationFilePath().toLower();
        prefix = id.section(QLatin1Char('/'), -1);
    }
    prefix.remove(QRegExp(QStringLiteral("[^a-zA-Z]")));
    prefix.truncate(6);

    const QByteArray idBytes = id.toUtf8();
    const quint16 checksum = qChecksum(idBytes.constData(), static_cast<uint>(idBytes.size()));
    socketName = QStringLiteral("qtlocalpeer-") + prefix + QLatin1Char('-') + QString::number(checksum, 16);

    Session& session = Installed<Session>::get();
    if (!processIdToSessionId())
        processIdToSessionId() = session.lookUpProcessIdToSessionId();
    if (processIdToSessionId()) {
        std::uint32_t sessionId = 0;
        processIdToSessionId()(session.getCurrentProcessId(), &sessionId);
        socketName += QLatin1Char('-') + QString::number(sessionId, 16);
    }

    connect(server, &QtLP_Private::LocalPeerReceiver::messageReceived, this, &QtLocalPeer::messageReceived);
    lockPath = Tellan::Storage::dataDirectory() + QLatin1Char('/') + socketName + QStringLiteral("-lockfile");
    std::string folder;
    if (session.getPrivateTempPath(&folder))
        socketPath = QString::fromUtf8(folder.data(), static_cast<int>(folder.size())) + QLatin1Char('/') + socketName
                     + QLatin1Char('-') + QString::number(session.getCurrentProcessId(), 16);
    openLockFile(true);
}

QtLocalPeer::~QtLocalPeer()
{
    // Our socket goes before the lock does, so that no successor's can.
    stopReceiving();
    lockFile.close();
}

bool QtLocalPeer::openLockFile(bool clearTheWay)
{
    lockFile.close();
    Session& session = Installed<Session>::get();
    const boost::filesystem::path path = Tellan::LongPath::fromText(lockPath);
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int handle = session.openLockFile(path);
        if (handle >= 0)
            return lockFile.open(handle, QIODevice::ReadWrite | QIODevice::Unbuffered);
        const std::uint32_t error = getLastError();
        if (error == ERROR_PATH_NOT_FOUND_CODE) {
            try {
                Tellan::LongPath::createDirectories(path.parent_path());
            } catch (const std::exception&) {
                return false;
            }
        } else if (error == ERROR_ACCESS_DENIED_CODE && clearTheWay) {
            // What stands at the name and cannot be our lock file (a folder,
            // a link, another owner's file) is in the way, and goes.
            Tellan::LongPath::removeAll(path);
        } else {
            return false;
        }
    }
    return false;
}

bool QtLocalPeer::isClient()
{
    if (lockFile.isLocked())
        return false;
    Session& session = Installed<Session>::get();
    const boost::filesystem::path path = Tellan::LongPath::fromText(lockPath);
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (!lockFile.isOpen() || !session.isLockFileAt(static_cast<int>(lockFile.handle()), path))
            openLockFile(true);
        if (!lockFile.isOpen() || !lockFile.lock(QtLockedFile::WriteLock, false))
            return true;
        // Removed or replaced since we opened it: not the lock others meet.
        if (session.isLockFileAt(static_cast<int>(lockFile.handle()), path)) {
            becomeHolder();
            return false;
        }
        lockFile.unlock();
    }
    return true;
}

void QtLocalPeer::becomeHolder()
{
    const QString previous = holderSocket();
    startListening();
    // The socket of a holder that ended without closing it.
    if (!previous.isEmpty() && previous != socketPath
        && QFileInfo(previous).fileName().startsWith(socketName + QLatin1Char('-')))
        Tellan::LongPath::remove(Tellan::LongPath::fromText(previous));
}

bool QtLocalPeer::startListening()
{
    Session& session = Installed<Session>::get();
    QString error = QStringLiteral("no private folder for the local socket");
    std::string folder;
    bool listening = false;
    if (session.getPrivateTempPath(&folder)) {
        socketPath = QString::fromUtf8(folder.data(), static_cast<int>(folder.size())) + QLatin1Char('/') + socketName
                     + QLatin1Char('-') + QString::number(session.getCurrentProcessId(), 16);
        listening = server->listen(socketPath, &error);
    }
    writeHolderSocket(listening ? socketPath : QString());
    watchFiles();
    if (!listening && !listenFailureLogged) {
        qWarning("QtSingleCoreApplication: listen on local socket failed, %s", error.toLocal8Bit().constData());
        TLOG_EVENT(ERROR, "QtLocalPeer", "listenFailed", {"error", error}, {"path", socketPath});
    }
    listenFailureLogged = !listening;
    return listening;
}

// Something happened to the lock file or the socket (or a start that cannot
// reach us touched the lock file): whatever is no longer ours is made again.
void QtLocalPeer::checkHold()
{
    if (!receiving || !lockFile.isLocked())
        return;
    if (!Installed<Session>::get().isLockFileAt(static_cast<int>(lockFile.handle()),
                                                Tellan::LongPath::fromText(lockPath))) {
        if (!takeBackLock()) {
            TLOG_EVENT(WARNING, "QtLocalPeer", "lockLost", {"path", lockPath});
            stopReceiving();
            Q_EMIT lockLost();
            return;
        }
        TLOG_EVENT(WARNING, "QtLocalPeer", "lockFileTakenBack", {"path", lockPath});
    }
    if (server->isListeningAt(socketPath))
        writeHolderSocket(socketPath);
    else if (startListening())
        TLOG_EVENT(WARNING, "QtLocalPeer", "listeningAgain", {"path", socketPath});
}

// Lets go of the lock file that is no longer at its path and locks the one
// there, made anew when it is missing; what anyone else put there is left
// alone. False when another process holds that one or it cannot be had.
bool QtLocalPeer::takeBackLock()
{
    Session& session = Installed<Session>::get();
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (!openLockFile(false) || !lockFile.lock(QtLockedFile::WriteLock, false))
            return false;
        if (session.isLockFileAt(static_cast<int>(lockFile.handle()), Tellan::LongPath::fromText(lockPath))) {
            watchFiles();
            return true;
        }
    }
    return false;
}

void QtLocalPeer::watchFiles()
{
    if (!watch) {
        watch = new QFileSystemWatcher(this);
        connect(watch, &QFileSystemWatcher::fileChanged, this, &QtLocalPeer::checkHold);
    }
    // A watch follows its file, not the name: the files at the names now.
    const QStringList watched = watch->files();
    if (!watched.isEmpty())
        watch->removePaths(watched);
    QStringList paths{lockPath};
    if (server->isListeningAt(socketPath))
        paths << socketPath;
    watch->addPaths(paths);
}

QString QtLocalPeer::holderSocket()
{
    if (!lockFile.isOpen() || !lockFile.seek(0))
        return QString();
    const QByteArray content = lockFile.read(4096);
    const int end = content.indexOf('\n');
    return end > 0 && content.startsWith('/') ? QString::fromUtf8(content.left(end)) : QString();
}

// The path ends with a line feed, so that a reader that comes in the middle
// of a change sees the whole of one path or none. Unchanged content is not
// written again: the holder watches the file.
void QtLocalPeer::writeHolderSocket(const QString& path)
{
    if (holderSocket() == path)
        return;
    const QByteArray content = path.isEmpty() ? QByteArray() : path.toUtf8() + '\n';
    if (!lockFile.seek(0) || lockFile.write(content) != content.size())
        return;
    if (lockFile.size() > content.size())
        lockFile.resize(content.size());
}

void QtLocalPeer::stopReceiving()
{
    receiving = false;
    // Later: this may run inside the watcher's own signal.
    if (watch)
        watch->deleteLater();
    watch = nullptr;
    server->stop();
}

bool QtLocalPeer::connectToPeer(QLocalSocket* target, int timeout)
{
    return LocalPeerSender(*target).connectTo(holderSocket(), timeout, 2);
}

bool QtLocalPeer::sendMessage(const QString& message, int timeout, bool waitAck)
{
    failure = SendFailure::None;
    if (!isClient())
        return false;
    if (!lockFile.isOpen()) {
        failure = SendFailure::NoLockFile;
        return false;
    }
    const QByteArray payload = message.toUtf8();
    if (payload.size() > maxMessageBytes) {
        failure = SendFailure::TooLong;
        return false;
    }

    // The holder may take nothing for a while: it is stopping (it lets go
    // of the lock once its log is put away, and this process runs in its
    // place), or its socket went and it listens again. Each change is tried;
    // a holder we cannot reach is told by a touch of the lock file.
    const QDeadlineTimer patience(limits_.waitMilliseconds);
    QDeadlineTimer nextTry(0);
    Target tried;
    bool first = true;
    int unanswered = 0;
    for (;;) {
        const QString path = holderSocket();
        const Target seen{path,
                          path.isEmpty() ? FileStamp() : Tellan::LongPath::stampOf(Tellan::LongPath::fromText(path))};
        if (first || !(seen == tried) || nextTry.hasExpired()) {
            const LocalPeerSender::Result result = sender.send(path, payload, timeout, waitAck, first ? 2 : 1);
            first = false;
            tried = seen;
            switch (result) {
            case LocalPeerSender::Result::Acknowledged: return true;
            case LocalPeerSender::Result::NoAnswer: failure = SendFailure::NoAnswer; return false;
            case LocalPeerSender::Result::EndedUnanswered:
                // Most often a full holder that made room for another: at
                // once the first time.
                nextTry = QDeadlineTimer(unanswered++ == 0 ? 0 : resendMilliseconds);
                if (nextTry.hasExpired())
                    continue;
                break;
            case LocalPeerSender::Result::Unreachable:
                lockFile.setFileTime(QDateTime::currentDateTimeUtc(), QFileDevice::FileModificationTime);
                nextTry = QDeadlineTimer(QDeadlineTimer::Forever);
                break;
            }
        }
        if (!isClient())
            return false;
        if (patience.hasExpired()) {
            failure = SendFailure::Unreachable;
            return false;
        }
        QThread::msleep(lookMilliseconds);
    }
}
