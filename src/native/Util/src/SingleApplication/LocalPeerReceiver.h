#pragma once

#include "Platform/FileShare.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>

class QLocalSocket;
class QSocketNotifier;
class QTimer;

namespace QtLP_Private {

// The running instance's end of the single-instance channel: a local socket
// of its own, the connections of this user to it, and their frames. Each
// frame that asks for it is answered ("ack") before it is delivered, and one
// whose answer cannot go out whole (its sender has gone, or leaves its
// answers unread) is not delivered at all: a connection that ends
// unanswered had nothing delivered, and its sender may send again.
//
// One client cannot make it deaf: at most `maxConnections` are open, and one
// more ends the oldest that has not sent a whole frame header (the oldest of
// all when every one has); each has `frameMilliseconds` for a frame; frames
// are read in turns. Without connections nothing runs: the only timer is
// armed for the earliest deadline of an open connection.
//
// Thread: the application's.
class LocalPeerReceiver : public QObject {
    Q_OBJECT

public:
    // The longest payload it accepts: above any forwarded argument list
    // (Linux passes at most 6 MiB of arguments, which the list's UTF-16 and
    // base64 make at most 16 MiB). A frame that announces more, or a negative
    // length, ends its connection unanswered.
    static constexpr qint32 maxMessageBytes = 16 * 1024 * 1024;
    // Frames read from one connection before the others get their turn.
    static constexpr int framesPerRead = 4;

    // A connection's time for each frame, from its start or the end of its
    // last frame, and one more second for each MiB a frame announces.
    LocalPeerReceiver(int frameMilliseconds, int maxConnections, QObject* parent);
    ~LocalPeerReceiver() override;

    // Listens at `path`, removing what stands at that name first. False,
    // with the reason in `error`, when it cannot.
    bool listen(const QString& path, QString* error);
    // Listening at `path`, and the socket file there still its own.
    bool isListeningAt(const QString& path) const;
    // From now on accepts, answers and delivers nothing: the socket file goes
    // (while it is still its own) and every connection ends unanswered.
    void stop();

Q_SIGNALS:
    void messageReceived(const QString& message);

private:
    struct ConnectionState {
        // Accepted before the ones with a larger number.
        quint64 order = 0;
        // A whole header has come and its payload is being collected.
        bool inFrame = false;
        bool ackRequested = true;
        qint32 bytesRemaining = 0;
        QByteArray data;
        QDeadlineTimer deadline;
    };

    void receiveConnection();
    void readyRead();
    void disconnected(QLocalSocket* connection);
    void takeTurn(QLocalSocket* connection);
    void readFrames(QLocalSocket* connection, int frameLimit);
    bool deliverFrame(QLocalSocket* connection);
    void takeTurnLater(QLocalSocket* connection);
    bool endOne();
    void drop(QLocalSocket* connection);
    void closeListener();
    void endExpired();
    void armDeadline();

    const int frameMilliseconds_;
    const int maxConnections_;
    bool receiving_ = true;
    int listener_ = -1;
    QString listenPath_;
    Tellan::Platform::FileStamp listenStamp_;
    QPointer<QSocketNotifier> notifier_;
    QMap<QLocalSocket*, ConnectionState> connections_;
    quint64 accepted_ = 0;
    // Deliveries under way: a slot that waits in an event loop of its own
    // must not have the same connection read from under it.
    int delivering_ = 0;
    bool crowdLogged_ = false;
    QTimer* deadlineTimer_;
};

} // namespace QtLP_Private
