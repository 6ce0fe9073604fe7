#include "OrdinaryUser.h"

#include "ChildProgram.h"
#include "WaitUntil.h"

#include <QStringList>

#include <pwd.h>
#include <unistd.h>

namespace TestSupport {

OrdinaryUser::OrdinaryUser()
{
    if (::geteuid() != 0) {
        uid_ = ::geteuid();
        gid_ = ::getegid();
        ok_ = true;
        return;
    }
    const QString name = QString("zorvik-t%1").arg(::getpid());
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
