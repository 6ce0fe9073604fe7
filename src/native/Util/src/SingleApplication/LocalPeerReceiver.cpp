#include "SingleApplication/LocalPeerReceiver.h"

#include "Logging/Log.h"
#include "LongPath/LongPath.h"
#include "Platform/Session.h"

#include <QDataStream>
#include <QLocalSocket>
#include <QSocketNotifier>
#include <QTimer>

#include <limits>
#include <utility>

using namespace Tellan::Platform;

namespace QtLP_Private {

namespace {

// Qt's buffer of unread bytes stays small; a frame's payload is collected in
// the connection's state, up to the longest one.
constexpr qint64 readBufferBytes = 64 * 1024;
// Out of descriptors with no connection of ours to end: accepting rests
// this long, then tries again.
constexpr int acceptRestMilliseconds = 1000;

FileStamp stampAt(const QString& path) { return Tellan::LongPath::stampOf(Tellan::LongPath::fromText(path)); }

QString errorText(std::uint32_t code)
{
    const char* text = errorMessageText(code);
    return text ? QString::fromLatin1(text).trimmed() : QStringLiteral("error %1").arg(code);
}

} // namespace

LocalPeerReceiver::LocalPeerReceiver(int frameMilliseconds, int maxConnections, QObject* parent)
    : QObject(parent), frameMilliseconds_(frameMilliseconds), maxConnections_(maxConnections),
      deadlineTimer_(new QTimer(this))
{
    deadlineTimer_->setSingleShot(true);
    connect(deadlineTimer_, &QTimer::timeout, this, &LocalPeerReceiver::endExpired);
}

LocalPeerReceiver::~LocalPeerReceiver() { stop(); }

bool LocalPeerReceiver::listen(const QString& path, QString* error)
{
    closeListener();
    // The name is this process's, in a folder of the user's alone: what
    // stands there is left over from a process that had our number before.
    Tellan::LongPath::removeAll(Tellan::LongPath::fromText(path));
    Session& session = Installed<Session>::get();
    const int listener = session.listenLocal(path.toUtf8().toStdString());
    if (listener < 0) {
        *error = errorText(getLastError());
        return false;
    }
    listener_ = listener;
    listenPath_ = path;
    listenStamp_ = stampAt(path);
    notifier_ = new QSocketNotifier(listener, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &LocalPeerReceiver::receiveConnection);
    return true;
}

bool LocalPeerReceiver::isListeningAt(const QString& path) const
{
    return listener_ >= 0 && path == listenPath_ && listenStamp_.sameFile(stampAt(path));
}

void LocalPeerReceiver::stop()
{
    receiving_ = false;
    closeListener();
    const QList<QLocalSocket*> open = connections_.keys();
    for (QLocalSocket* connection : open)
        drop(connection);
    deadlineTimer_->stop();
}

void LocalPeerReceiver::closeListener()
{
    if (listener_ < 0)
        return;
    delete notifier_;
    Installed<Session>::get().closeLocal(listener_);
    listener_ = -1;
    // Another process may listen at that name by now.
    if (listenStamp_.sameFile(stampAt(listenPath_)))
        Tellan::LongPath::remove(Tellan::LongPath::fromText(listenPath_));
    listenStamp_ = FileStamp();
}

// One connection per call: those already accepted are read in the same round
// of events, before more come in to crowd them out.
void LocalPeerReceiver::receiveConnection()
{
    if (!receiving_ || listener_ < 0)
        return;
    Session& session = Installed<Session>::get();
    int descriptor = session.acceptLocal(listener_);
    if (descriptor < 0 && getLastError() == ERROR_TOO_MANY_OPEN_FILES_CODE && endOne())
        descriptor = session.acceptLocal(listener_);
    if (descriptor < 0) {
        if (getLastError() == ERROR_TOO_MANY_OPEN_FILES_CODE) {
            notifier_->setEnabled(false);
            const QPointer<QSocketNotifier> notifier = notifier_;
            QTimer::singleShot(acceptRestMilliseconds, this, [notifier] {
                if (notifier)
                    notifier->setEnabled(true);
            });
        }
        return;
    }
    if (!session.isPeerOfCurrentUser(descriptor)) {
        session.closeLocal(descriptor);
        return;
    }
    if (connections_.size() >= maxConnections_)
        endOne();

    auto* connection = new QLocalSocket(this);
    if (!connection->setSocketDescriptor(descriptor)) {
        session.closeLocal(descriptor);
        delete connection;
        return;
    }
    connection->setReadBufferSize(readBufferBytes);
    connect(connection, &QLocalSocket::readyRead, this, &LocalPeerReceiver::readyRead);
    // Later, never from inside a read or a write of ours.
    const QPointer<QLocalSocket> guard(connection);
    const auto ended = [this, guard] {
        if (guard)
            disconnected(guard);
    };
    connect(connection, &QLocalSocket::disconnected, this, ended, Qt::QueuedConnection);
    ConnectionState state;
    state.order = accepted_++;
    state.deadline = QDeadlineTimer(frameMilliseconds_);
    connections_.insert(connection, state);
    armDeadline();
}

void LocalPeerReceiver::readyRead()
{
    if (auto* connection = qobject_cast<QLocalSocket*>(sender()))
        takeTurn(connection);
}

// Reads now, or in a later round while a delivery is under way.
void LocalPeerReceiver::takeTurn(QLocalSocket* connection)
{
    if (!connections_.contains(connection))
        return;
    if (delivering_ > 0)
        takeTurnLater(connection);
    else
        readFrames(connection, framesPerRead);
}

void LocalPeerReceiver::disconnected(QLocalSocket* connection)
{
    if (!connections_.contains(connection))
        return;
    if (delivering_ > 0) {
        const QPointer<QLocalSocket> guard(connection);
        const auto later = [this, guard] {
            if (guard)
                disconnected(guard);
        };
        QMetaObject::invokeMethod(this, later, Qt::QueuedConnection);
        return;
    }
    // What came before the end is read to the last frame.
    readFrames(connection, -1);
    auto state = connections_.find(connection);
    if (state == connections_.end())
        return;
    const bool cutOff = state->inFrame && receiving_;
    const QByteArray part = state->data;
    drop(connection);
    // A frame cut short by its sender is delivered as far as it came, once.
    if (cutOff)
        Q_EMIT messageReceived(QString::fromLatin1(part.constData(), int(qstrnlen(part.constData(), part.size()))));
}

void LocalPeerReceiver::readFrames(QLocalSocket* connection, int frameLimit)
{
    QDataStream in(connection);
    in.setVersion(QDataStream::Qt_4_8);
    int frames = 0;
    while (receiving_ && connection->bytesAvailable() > 0) {
        auto state = connections_.find(connection);
        if (state == connections_.end())
            return;
        if (frames == frameLimit) {
            takeTurnLater(connection);
            break;
        }
        if (!state->inFrame) {
            if (connection->bytesAvailable() < 5)
                break;
            bool ackRequested = false;
            qint32 length = 0;
            in >> ackRequested >> length;
            if (length < 0 || length > maxMessageBytes) {
                // Nothing more of this connection can be trusted.
                drop(connection);
                return;
            }
            state->ackRequested = ackRequested;
            state->bytesRemaining = length;
            state->deadline = QDeadlineTimer(state->deadline.remainingTime() + length / 1024);
            // A zero length is neither delivered nor answered.
            state->inFrame = length > 0;
            continue;
        }
        const qint64 count = qMin<qint64>(state->bytesRemaining, connection->bytesAvailable());
        const QByteArray piece = connection->read(count);
        if (piece.size() != count)
            break;
        state->data += piece;
        state->bytesRemaining -= static_cast<qint32>(count);
        if (state->bytesRemaining > 0)
            continue;
        ++frames;
        if (!deliverFrame(connection))
            return;
    }
    armDeadline();
}

bool LocalPeerReceiver::deliverFrame(QLocalSocket* connection)
{
    auto state = connections_.find(connection);
    state->inFrame = false;
    state->deadline = QDeadlineTimer(frameMilliseconds_);
    const QByteArray frame = std::exchange(state->data, QByteArray());
    if (state->ackRequested) {
        connection->write("ack", 3);
        connection->flush();
        if (connection->bytesToWrite() > 0 || connection->state() != QLocalSocket::ConnectedState) {
            drop(connection);
            return false;
        }
    }
    const QPointer<QLocalSocket> alive(connection);
    ++delivering_;
    Q_EMIT messageReceived(QString::fromUtf8(frame));
    --delivering_;
    // A slot may have stopped us, or ended the connection.
    return alive && receiving_ && connections_.contains(connection);
}

void LocalPeerReceiver::takeTurnLater(QLocalSocket* connection)
{
    const QPointer<QLocalSocket> guard(connection);
    const auto turn = [this, guard] {
        if (guard)
            takeTurn(guard);
    };
    QMetaObject::invokeMethod(this, turn, Qt::QueuedConnection);
}

// Makes room: the oldest connection that has not sent a whole frame header
// (a real start sends its frame at once), or else the oldest of all. Its
// sender learns that nothing was delivered and may send again.
bool LocalPeerReceiver::endOne()
{
    QLocalSocket* oldest = nullptr;
    quint64 oldestOrder = 0;
    bool oldestWaits = false;
    for (auto it = connections_.cbegin(); it != connections_.cend(); ++it) {
        const bool waits = !it->inFrame;
        if (!oldest || (waits && !oldestWaits) || (waits == oldestWaits && it->order < oldestOrder)) {
            oldest = it.key();
            oldestOrder = it->order;
            oldestWaits = waits;
        }
    }
    if (!oldest)
        return false;
    if (!crowdLogged_)
        TLOG_EVENT(WARNING, "QtLocalPeer", "tooManyConnections", {"open", connections_.size()});
    crowdLogged_ = true;
    drop(oldest);
    return true;
}

void LocalPeerReceiver::drop(QLocalSocket* connection)
{
    connections_.remove(connection);
    disconnect(connection, nullptr, this, nullptr);
    connection->abort();
    connection->deleteLater();
    armDeadline();
}

void LocalPeerReceiver::endExpired()
{
    const QList<QLocalSocket*> open = connections_.keys();
    for (QLocalSocket* connection : open) {
        auto state = connections_.find(connection);
        if (state != connections_.end() && state->deadline.hasExpired())
            drop(connection);
    }
    armDeadline();
}

void LocalPeerReceiver::armDeadline()
{
    if (connections_.isEmpty()) {
        deadlineTimer_->stop();
        crowdLogged_ = false;
        return;
    }
    qint64 soonest = -1;
    for (const ConnectionState& state : connections_) {
        const qint64 left = qMax<qint64>(0, state.deadline.remainingTime());
        if (soonest < 0 || left < soonest)
            soonest = left;
    }
    deadlineTimer_->start(static_cast<int>(qMin<qint64>(soonest, std::numeric_limits<int>::max())));
}

} // namespace QtLP_Private
