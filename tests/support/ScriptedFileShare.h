#pragma once

#include "Platform/FileShare.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string>

namespace TestSupport {

// The native file sharing, except that the paths a test marks count as held
// in use by someone else, whoever holds them: renames and deletions through
// LongPath then fail on them. A test may also act just before each hold is
// taken and just after each is released, as another process could, may make
// the writers of every file impossible to tell, as for a file of another
// owner, and may act after each step of a removal or end the removal there,
// as a process killed at that step would. Counts some of the calls.
class ScriptedFileShare : public Tellan::Platform::FileShare {
public:
    int holdInUse(const boost::filesystem::path& path) override;
    void releaseInUse(int handle) override;
    bool isHeldAt(int handle, const boost::filesystem::path& path) override;
    bool truncateHeld(int handle, std::uint64_t size) override;
    bool isInUse(const boost::filesystem::path& path) override;
    Tellan::Platform::Writers writersOf(const boost::filesystem::path& path) override;
    Tellan::Platform::FileStamp stampOfHeld(int handle) override;
    bool moveNoReplace(const boost::filesystem::path& from, const boost::filesystem::path& to) override;
    int openForRemoval(const boost::filesystem::path& path, Tellan::Platform::Writers& writers) override;
    bool isHeldByAnother(int handle) override;
    bool unlink(const boost::filesystem::path& path) override;

    void markInUse(const boost::filesystem::path& path);
    void clear();

    // Called with the path before every hold, and after every release.
    std::function<void(const boost::filesystem::path&)> beforeHold;
    std::function<void()> afterRelease;
    // Every file's writers are Unknown, as for a file of another owner.
    std::atomic<bool> writersUnknown{false};
    // Looks at whether a held file still stands at a name (isHeldAt).
    std::atomic<int> heldAtLooks{0};

    // The steps of a removal, each told once it is done: moving the file
    // aside, opening it there, deleting it, and moving it from aside to a
    // name (its own or another of its kind).
    enum class Step { MoveAside, Open, Unlink, MoveFromAside };
    std::function<void(Step, const boost::filesystem::path&)> afterStep;
    // Once set, every further step fails and does nothing, as in a process
    // that ended there; holds and everything else go on.
    std::atomic<bool> stopped{false};

private:
    // False, as a step does once stopped.
    static bool refused();
    void told(Step step, const boost::filesystem::path& path);

    std::mutex mutex_;
    std::set<std::string> inUse_;
};

} // namespace TestSupport
