// Acts on a file from another process, as a second helper or another
// program would:
//   fileshare_child hold PATH          holds PATH in use
//   fileshare_child write PATH         keeps PATH open for writing
//   fileshare_child remove PATH WHEN   removes PATH if unchanged, as a pass
//                                      does that saw it unchanged in the pass
//                                      before (WHEN "settled") or never before
//                                      ("new"); prints what became of it
//   fileshare_child remove-stopping PATH STEP
//                                      removes PATH, but stops after the step
//                                      (MoveAside, Open) and waits to be killed
// The first two print "ready" once they do, and let go when their standard
// input ends; "remove-stopping" prints the step's name once it is done.
#include "Platform/FileShare.h"
#include "LongPath/FileInUse.h"
#include "LongPath/LongPath.h"
#include "Platform/Platform.h"
#include "ScriptedFileShare.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

using Step = TestSupport::ScriptedFileShare::Step;

void say(const char* line)
{
    std::puts(line);
    std::fflush(stdout);
}

void waitForTheEndOfInput()
{
    char c;
    while (::read(0, &c, 1) > 0) {}
}

std::string otherName(const std::string& name, int n) { return name + "-" + std::to_string(n); }

const char* removal(const boost::filesystem::path& path, const Tellan::Platform::FileStamp& previousPass)
{
    const Tellan::LongPath::RemovalResult result =
        Tellan::LongPath::removeIfUnchanged(path, Tellan::LongPath::stampOf(path), previousPass, otherName);
    const char* reason = Tellan::LongPath::keptBecause(result.removal);
    return reason ? reason : "removed";
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    const std::string mode = argv[1];
    const boost::filesystem::path path(argv[2]);
    if (mode == "hold") {
        const Tellan::FileInUse hold(path);
        if (!hold.held())
            return 3;
        say("ready");
        waitForTheEndOfInput();
        return 0;
    }
    if (mode == "write") {
        const int writer = ::open(argv[2], O_WRONLY | O_APPEND);
        if (writer < 0)
            return 3;
        say("ready");
        waitForTheEndOfInput();
        ::close(writer);
        return 0;
    }
    if (mode == "remove" && argc == 4) {
        const bool settled = std::strcmp(argv[3], "settled") == 0;
        say(removal(path, settled ? Tellan::LongPath::stampOf(path) : Tellan::Platform::FileStamp()));
        return 0;
    }
    if (mode == "remove-stopping" && argc == 4) {
        const std::string stopAt = argv[3];
        TestSupport::ScriptedFileShare share;
        share.afterStep = [&](Step step, const boost::filesystem::path&) {
            const char* name = step == Step::MoveAside ? "MoveAside" : step == Step::Open ? "Open" : "";
            if (stopAt != name)
                return;
            say(name);
            // Killed here, between the steps.
            for (;;)
                ::pause();
        };
        const Tellan::Platform::ScopedInstall<Tellan::Platform::FileShare> installed(&share);
        const Tellan::Platform::FileStamp stamp = Tellan::LongPath::stampOf(path);
        say(removal(path, stamp));
        return 0;
    }
    return 2;
}
