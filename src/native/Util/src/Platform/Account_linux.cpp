#include "Platform/Account.h"
#include "Platform/Platform.h"

#include <QString>

#include <atomic>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace Tellan {
namespace Platform {

namespace {

class LinuxAccount final : public Account {
public:
    bool getUserName(char16_t* buffer, std::uint32_t* size) override
    {
        // Every log line asks; the passwd look-up is far dearer than the
        // Windows call, and the programs never change their account. Once
        // found, the name is read without a lock.
        if (const QString* name = found_.load(std::memory_order_acquire))
            return copyName(*name, buffer, size);
        QString name;
        return lookUp(name) && copyName(name, buffer, size);
    }

private:
    bool lookUp(QString& name)
    {
        std::vector<char> scratch(16384);
        passwd entry = {};
        passwd* found = nullptr;
        if (::getpwuid_r(::geteuid(), &entry, scratch.data(), scratch.size(), &found) != 0 || !found) {
            setLastError(ERROR_FILE_NOT_FOUND_CODE);
            return false;
        }
        name = QString::fromLocal8Bit(found->pw_name);
        // Kept for the life of the process, as the object itself; of two
        // threads that looked it up at once, the first keeps its copy.
        const QString* expected = nullptr;
        auto* kept = new QString(name);
        if (!found_.compare_exchange_strong(expected, kept, std::memory_order_acq_rel))
            delete kept;
        return true;
    }

    std::atomic<const QString*> found_{nullptr};
};

} // namespace

Account& Account::native() { return immortal<LinuxAccount>(); }

} // namespace Platform
} // namespace Tellan
