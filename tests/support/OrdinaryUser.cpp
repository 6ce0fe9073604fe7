#include "OrdinaryUser.h"

#include "ChildProgram.h"
#include "WaitUntil.h"

#include <QStringList>

#include <cerrno>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

namespace TestSupport {

namespace {

const QString namePrefix = QStringLiteral("zorvik-t");

// Users left by runs that were killed before they could remove them: named
// after a process that is gone.
void removeLeftovers()
{
    QStringList gone;
    ::setpwent();
    while (const passwd* entry = ::getpwent()) {
        const QString name = QString::fromUtf8(entry->pw_name);
        bool number = false;
        const int pid = name.mid(namePrefix.size()).toInt(&number);
        if (name.startsWith(namePrefix) && number && pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH)
            gone << name;
    }
    ::endpwent();
    for (const QString& name : gone)
        ChildProgram("userdel", {name}).finish();
}

} // namespace

OrdinaryUser::OrdinaryUser()
{
    if (::geteuid() != 0) {
        uid_ = ::geteuid();
        gid_ = ::getegid();
        ok_ = true;
        return;
    }
    removeLeftovers();
    const QString name = namePrefix + QString::number(::getpid());
    // Another program may hold the user database's lock for a moment; a
    // user of this name left by a run that was killed goes first.
    int code = -1;
    const auto add = [&] {
        code = ChildProgram("useradd", {"--system", "--no-create-home", "--shell", "/usr/sbin/nologin", name}).finish();
        if (code == 9)
            ChildProgram("userdel", {name}).finish();
        return code == 0;
    };
    waitUntil(add, 30000);
    const passwd* entry = code == 0 ? ::getpwnam(name.toUtf8().constData()) : nullptr;
    if (!entry) {
        why_ = QString("cannot make an ordinary user (useradd ended with %1)").arg(code);
        return;
    }
    name_ = name;
    uid_ = entry->pw_uid;
    gid_ = entry->pw_gid;
    ok_ = true;
}

OrdinaryUser::~OrdinaryUser()
{
    if (made())
        ChildProgram("userdel", {name_}).finish();
}

QStringList OrdinaryUser::setprivArguments() const
{
    return {"--reuid", QString::number(uid_), "--regid", QString::number(gid_), "--clear-groups"};
}

bool OrdinaryUser::own(const QString& path) const
{
    if (!made())
        return true;
    ChildProgram chown("chown", {"-R", QString("%1:%2").arg(uid_).arg(gid_), path});
    return chown.finish() == 0;
}

} // namespace TestSupport
