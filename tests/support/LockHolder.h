#pragma once

#include "SingleApplication/QtLockedFile.h"

#include <QString>

namespace TestSupport {

// Stands in for the running instance of the single-instance channel: holds
// the lock file and, when told, listens on a socket that the lock file
// names, answering nothing by itself. Everything it opens goes with it.
class LockHolder {
public:
    // Opens the lock file (making its folder) and locks it; `locked()` says
    // whether that worked. The file's modification time is set far back, so
    // that a start's touch shows.
    explicit LockHolder(const QString& lockFile);
    ~LockHolder();
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    bool locked() const { return file_.isLocked(); }
    // Lets go of the lock, as a holder that has ended.
    void release();
    // Writes `text` as the whole content of the lock file.
    void write(const QByteArray& text);

    // Listens at `socket` and names it in the lock file.
    bool listen(const QString& socket);
    // The next connection, or -1 when none came within `ms`.
    int accept(int ms);
    // Whether a connection waits to be accepted now.
    bool connectionWaits();
    // Stops listening; connections already accepted stay with the caller.
    void stopListening();

    // Whether a start touched the lock file since it was made.
    bool touched() const;

private:
    QtLP_Private::QtLockedFile file_;
    QString socket_;
    int listener_ = -1;
};

} // namespace TestSupport
