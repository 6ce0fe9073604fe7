// A second helper process on the same profile (HOME and XDG folders from
// the environment):
//   helperlogger_child helper DEVICE_ID
//     logs "before the sink", installs a HelperLogger as the helper does,
//     prints "ready", then for each line on its
//     standard input "log TEXT" logs TEXT, "close" closes the sink; prints
//     "ok" after each; exits when its standard input ends.
//   helperlogger_child replace DEVICE_ID
//     installs a HelperLogger, removes its file, and while the sink's thread
//     saves it replaces the sink by a recording one; the save goes on only
//     once the old sink is going. Prints "replaced".
//   helperlogger_child prune
//     what the reporter does to the Logs folder: deletes the current file,
//     renames it, prunes every file; prints "removed=0|1", then the records
//     logged, then "done".
#include "HelperLogger.h"

#include "FileSystem/FileSystemUtility.h"
#include "Logging/Log.h"
#include "LongPath/LongPath.h"
#include "Settings/SharedStorage.h"
#include "Storage/Storage.h"

#include "Platform/Platform.h"
#include "RecordingSink.h"
#include "ScriptedFileWatch.h"
#include "ScriptedFiles.h"

#include <boost/filesystem/operations.hpp>

#include <condition_variable>
#include <iostream>
#include <mutex>
#include <string>

namespace {

boost::filesystem::path logsFolder()
{
    return boost::filesystem::path(Tellan::Storage::logsDirectory().toUtf8().toStdString());
}

int runHelper(const std::string& deviceId)
{
    Tellan::Storage::InitStorageLocations();
    Tellan::SharedStorage::saveDeviceId(deviceId);
    TLOG(INFO, "child") << "before the sink";
    Tellan::Logging::instance().setLogger(new Tellan::HelperLogger());
    std::cout << "ready" << std::endl;
    std::string command;
    while (std::getline(std::cin, command)) {
        if (command.compare(0, 4, "log ") == 0)
            TLOG(INFO, "child") << command.substr(4).c_str();
        else if (command == "close")
            Tellan::Logging::instance().closeLogger();
        std::cout << "ok" << std::endl;
    }
    return 0;
}

int runReplace(const std::string& deviceId)
{
    Tellan::Storage::InitStorageLocations();
    Tellan::SharedStorage::saveDeviceId(deviceId);
    TestSupport::ScriptedFileWatch watches;
    TestSupport::ScriptedFiles files;
    const Tellan::Platform::ScopedInstall<Tellan::Platform::FileWatch> installWatches(&watches);
    const Tellan::Platform::ScopedInstall<Tellan::Platform::Files> installFiles(&files);
    std::mutex mutex;
    std::condition_variable changed;
    bool removed = false;
    bool saving = false;
    bool going = false;
    // The save's copy waits until the old sink goes, which wakes its thread.
    files.beforeCreate = [&](const boost::filesystem::path&) {
        std::unique_lock<std::mutex> lock(mutex);
        if (!removed)
            return;
        saving = true;
        changed.notify_all();
        changed.wait(lock, [&] { return going; });
    };
    watches.beforeWake = [&] {
        const std::lock_guard<std::mutex> lock(mutex);
        going = true;
        changed.notify_all();
    };
    Tellan::Logging::instance().setLogger(new Tellan::HelperLogger());
    {
        const std::lock_guard<std::mutex> lock(mutex);
        removed = true;
    }
    boost::filesystem::remove(logsFolder() / "ZorvikMusicHelper.log");
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return saving; });
    }
    TestSupport::installRecordingSink();
    std::cout << "replaced" << std::endl;
    return 0;
}

int runPrune()
{
    Tellan::Storage::InitStorageLocations();
    auto& sink = TestSupport::installRecordingSink();
    const boost::filesystem::path current = logsFolder() / "ZorvikMusicHelper.log";
    std::cout << "removed=" << Tellan::LongPath::remove(current) << std::endl;
    Tellan::LongPath::rename(current, logsFolder() / "renamed.log");
    Tellan::FileSystemUtility::deleteOldestFilesByCount(logsFolder(), 0);
    for (const std::string& line : sink.lines())
        std::cout << line;
    std::cout << "done" << std::endl;
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "helper" && argc == 3)
        return runHelper(argv[2]);
    if (mode == "replace" && argc == 3)
        return runReplace(argv[2]);
    if (mode == "prune")
        return runPrune();
    return 2;
}
