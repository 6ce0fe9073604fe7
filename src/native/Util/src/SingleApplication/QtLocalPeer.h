#pragma once

#include "SingleApplication/LocalPeerReceiver.h"
#include "SingleApplication/LocalPeerSender.h"
#include "SingleApplication/QtLockedFile.h"

#include <QLocalSocket>
#include <QObject>
#include <QString>

class QFileSystemWatcher;

// The channel between the running instance of an application id and later
// starts in the same session. The holder of the lock file is the running
// instance and listens on a local socket; a later start connects and sends
// framed messages, each answered with "ack" when the sender asks for it.
//
// Frame: one flag byte (1: the sender waits for "ack"), the payload length as
// a 32-bit big-endian number, then the payload (UTF-8).
//
// The lock file lies in the product's Data folder, where neither a log-out
// nor a clean-up of temporary files reaches, so every start of the user
// finds it whatever its environment. The socket lies in the user's private
// temporary folder, under a name of the holder's own, which the holder
// writes into the lock file; starts find it there. Linux lets both be
// removed under a running process: the holder watches them, takes back a
// lock file that went or was replaced and listens again when its socket
// went, unless another start got the lock first; then it stops receiving
// (lockLost). A start that cannot reach the holder touches the lock file,
// which makes the holder look. Only this user can open the lock file or
// reach the socket, and each side checks that the other end of a connection
// runs as this user.
//
// Thread: everything here runs on the application's thread.
class QtLocalPeer : public QObject {
    Q_OBJECT

public:
    // Time limits and the connection cap; tests shorten them, in a process
    // with setLimits, for a program through ZORVIK_PEER_LIMITS
    // ("frame=<ms>,wait=<ms>,connections=<n>", any of them).
    struct Limits {
        // What a connection has for each frame (see LocalPeerReceiver).
        int frameMilliseconds = 5000;
        // How long a start keeps trying while the lock holder takes nothing
        // from it (it is stopping, or listening again), before it gives up.
        int waitMilliseconds = 5000;
        // Connections the running instance holds at one time.
        int maxConnections = 32;
    };
    static Limits limits();
    static void setLimits(const Limits& limits);

    static constexpr qint32 maxMessageBytes = QtLP_Private::LocalPeerReceiver::maxMessageBytes;

    // Why sendMessage returned false while another process held the lock.
    enum class SendFailure {
        None,
        // The lock file cannot be opened, so the holder cannot be found.
        NoLockFile,
        TooLong,
        // The holder took nothing from this start within the wait.
        Unreachable,
        // Sent, and not answered in time; it may still have been delivered.
        NoAnswer,
    };

    QtLocalPeer(QObject* parent = nullptr, const QString& appId = QString());
    // Closes the server before it lets the lock go.
    ~QtLocalPeer() override;

    // True when another process holds the lock; otherwise this process holds
    // it (from now on) and listens.
    bool isClient();
    // True when the frame was written and, with waitAck, acknowledged within
    // `timeout` ms. While the holder takes nothing (it is stopping, or its
    // socket went), it is tried again whenever it may have changed, for up to
    // the wait of limits(): false, and this process the running instance,
    // when the lock came free meanwhile.
    bool sendMessage(const QString& message, int timeout, bool waitAck);
    SendFailure sendFailure() const { return failure; }
    // Reads, answers and delivers nothing more, from now on: for an instance
    // that is about to end. Closes the server and every connection unanswered,
    // so that waiting starts send again and find its successor.
    void stopReceiving();

    QString applicationId() const { return id; }
    // The local socket's path where this process listens (or would).
    QString serverName() const { return socketPath; }
    QString lockFileName() const { return lockPath; }

Q_SIGNALS:
    void messageReceived(const QString& message);
    // Another start got the lock while this process held it (its lock file
    // went or was replaced): nothing more is received; the instance should
    // end.
    void lockLost();

protected:
    bool connectToPeer(QLocalSocket* socket, int timeout);
    bool startListening();

private:
    bool openLockFile(bool clearTheWay);
    void becomeHolder();
    void checkHold();
    bool takeBackLock();
    void watchFiles();
    QString holderSocket();
    void writeHolderSocket(const QString& path);

    QString id;
    QString socketName;
    QString lockPath;
    QString socketPath;
    Limits limits_;
    QtLP_Private::LocalPeerReceiver* server;
    QtLP_Private::QtLockedFile lockFile;
    QLocalSocket socket;
    QtLP_Private::LocalPeerSender sender;
    QFileSystemWatcher* watch = nullptr;
    bool receiving = true;
    bool listenFailureLogged = false;
    SendFailure failure = SendFailure::None;
};
