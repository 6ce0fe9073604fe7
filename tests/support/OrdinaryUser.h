#pragma once

#include <QString>

#include <sys/types.h>

namespace TestSupport {

// The user that the programs under test run as. As root (as CI runs), an
// ordinary user made for this object, with a name of its own, and removed
// with it: root passes every permission check, a user does not. Otherwise
// the user running the test.
class OrdinaryUser {
public:
    OrdinaryUser();
    ~OrdinaryUser();
    OrdinaryUser(const OrdinaryUser&) = delete;
    OrdinaryUser& operator=(const OrdinaryUser&) = delete;

    // False when no user could be made (no useradd); why() says so.
    bool ok() const { return ok_; }
    const QString& why() const { return why_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }
    // Whether programs must be dropped to the user (the test runs as root).
    bool made() const { return !name_.isEmpty(); }
    // The arguments of setpriv that run a program as the user.
    QStringList setprivArguments() const;
    // Gives the user `path` and everything in it.
    bool own(const QString& path) const;

private:
    QString name_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    bool ok_ = false;
    QString why_;
};

} // namespace TestSupport
