#pragma once

#include <QByteArray>
#include <QString>

class QLocalSocket;

namespace QtLP_Private {

// A later start's end of the single-instance channel: one framed message to
// the running instance over the connection it keeps open between sends.
//
// Thread: the application's; every call blocks it for at most about the
// time it is given.
class LocalPeerSender {
public:
    enum class Result {
        // Written, and answered when an answer was asked for.
        Acknowledged,
        // Some of it went out and no whole answer came in time: it may have
        // been delivered, so it is not sent again.
        NoAnswer,
        // No connection to a listener of this user: nothing went out.
        Unreachable,
        // The connection ended unanswered. The running instance answers
        // every frame it delivers first, so this one was not delivered.
        EndedUnanswered,
    };

    explicit LocalPeerSender(QLocalSocket& socket);

    // Connects to the listener at `path`: `attempts` tries, 250 ms apart,
    // each waiting up to timeout / 2.
    bool connectTo(const QString& path, int timeout, int attempts);
    // Sends one frame to `path`, connecting first unless the connection of
    // an earlier send to it is still open, and waits up to `timeout` for it
    // to be written and, with `waitAck`, answered.
    Result send(const QString& path, const QByteArray& payload, int timeout, bool waitAck, int attempts);

private:
    QLocalSocket& socket_;
};

} // namespace QtLP_Private
