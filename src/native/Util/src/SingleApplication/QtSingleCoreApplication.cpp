/*
 * Creates a QtLocalPeer as a child of the application and forwards the peer's two signals, so
 * callers connect only to the application. Every other member hands its work straight to the peer.
 */
#include "SingleApplication/QtSingleCoreApplication.h"

QtSingleCoreApplication::QtSingleCoreApplication(int& argc, char** argv)
    : QtSingleCoreApplication(QString(), argc, argv)
{
}

QtSingleCoreApplication::QtSingleCoreApplication(const QString& id, int& argc, char** argv)
    : QCoreApplication(argc, argv), peer(new QtLocalPeer(this, id))
{
    connect(peer, &QtLocalPeer::messageReceived, this, &QtSingleCoreApplication::messageReceived);
    connect(peer, &QtLocalPeer::lockLost, this, &QtSingleCoreApplication::lockLost);
}

// The peer goes first, while the application still stands: it closes its
// server and lets go of the lock.
QtSingleCoreApplication::~QtSingleCoreApplication() { delete peer; }

// Calling this can make the process the lock holder.
bool QtSingleCoreApplication::isRunning() { return peer->isClient(); }

QString QtSingleCoreApplication::id() const { return peer->applicationId(); }

void QtSingleCoreApplication::stopReceiving() { peer->stopReceiving(); }

QtLocalPeer::SendFailure QtSingleCoreApplication::sendFailure() const { return peer->sendFailure(); }

QString QtSingleCoreApplication::lockFileName() const { return peer->lockFileName(); }

bool QtSingleCoreApplication::sendMessage(const QString& message, int timeout)
{
    // Always asks the receiver for "ack", so the result shows that the message arrived, not only
    // that it was written.
    return peer->sendMessage(message, timeout, true);
}
