#include "SingleApplication/LocalPeerSender.h"

#include "Platform/Session.h"

#include <QDataStream>
#include <QDeadlineTimer>
#include <QLocalSocket>
#include <QThread>

using namespace Tellan::Platform;

namespace QtLP_Private {

namespace {

// The pause between two attempts to connect.
constexpr unsigned long retryPauseMilliseconds = 250;

int remaining(const QDeadlineTimer& deadline) { return static_cast<int>(qMax<qint64>(0, deadline.remainingTime())); }

} // namespace

LocalPeerSender::LocalPeerSender(QLocalSocket& socket) : socket_(socket) {}

bool LocalPeerSender::connectTo(const QString& path, int timeout, int attempts)
{
    if (path.isEmpty())
        return false;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (attempt > 0)
            QThread::msleep(retryPauseMilliseconds);
        socket_.abort();
        socket_.connectToServer(path, QIODevice::ReadWrite);
        if (socket_.waitForConnected(timeout / 2))
            return true;
    }
    return false;
}

LocalPeerSender::Result LocalPeerSender::send(const QString& path, const QByteArray& payload, int timeout, bool waitAck,
                                              int attempts)
{
    const bool connected = socket_.state() == QLocalSocket::ConnectedState && socket_.fullServerName() == path;
    if (!connected && !connectTo(path, timeout, attempts))
        return Result::Unreachable;
    // A listener of another user gets nothing, not even our arguments.
    if (!Installed<Session>::get().isPeerOfCurrentUser(static_cast<int>(socket_.socketDescriptor()))) {
        socket_.abort();
        return Result::Unreachable;
    }

    // What of the frame reached the connection: once a part did, the receiver
    // may deliver it, and it must not be sent again.
    qint64 sent = 0;
    const auto count = [&sent](qint64 bytes) { sent += bytes; };
    const QMetaObject::Connection counter = QObject::connect(&socket_, &QLocalSocket::bytesWritten, count);

    QDataStream out(&socket_);
    out.setVersion(QDataStream::Qt_4_8);
    out << waitAck;
    out.writeBytes(payload.constData(), static_cast<uint>(payload.size()));

    const QDeadlineTimer deadline(timeout);
    while (socket_.bytesToWrite() > 0 && socket_.waitForBytesWritten(remaining(deadline))) {}
    QObject::disconnect(counter);
    const bool written = socket_.bytesToWrite() == 0 && socket_.state() == QLocalSocket::ConnectedState;
    if (!waitAck) {
        if (written)
            return Result::Acknowledged;
        // The rest must not follow later, nor go out again before a resend.
        socket_.abort();
        return sent > 0 ? Result::NoAnswer : Result::EndedUnanswered;
    }

    // The three bytes may come in more than one piece.
    QByteArray reply;
    while (reply.size() < 3) {
        if (socket_.bytesAvailable() == 0 && !socket_.waitForReadyRead(remaining(deadline)))
            break;
        reply += socket_.read(3 - reply.size());
    }
    if (written && reply == "ack")
        return Result::Acknowledged;
    if (reply.isEmpty() && socket_.state() != QLocalSocket::ConnectedState)
        return Result::EndedUnanswered;
    // A late "ack" must not answer the next message sent on this connection.
    socket_.abort();
    return Result::NoAnswer;
}

} // namespace QtLP_Private
