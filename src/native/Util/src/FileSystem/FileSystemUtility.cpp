#include "FileSystem/FileSystemUtility.h"

#include "Logging/Log.h"
#include "LongPath/LongPath.h"
#include "Platform/Files.h"
#include "Platform/Platform.h"

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>

#include <string>

namespace Tellan {

namespace {

namespace fs = boost::filesystem;

// A file-system error as Boost 1.74 words it: "operation: message: "path"".
// Later versions add the error's category and number, which would make the
// record differ from one Debian release to the next.
QString textOf(const fs::filesystem_error& e)
{
    std::string text = e.std::runtime_error::what();
    const std::string message = e.code().message();
    const std::string::size_type at = text.find(": " + message);
    if (at != std::string::npos)
        text.erase(at);
    if (e.code())
        text += ": " + message;
    if (!e.path1().empty())
        text += ": \"" + e.path1().string() + "\"";
    if (!e.path2().empty())
        text += ", \"" + e.path2().string() + "\"";
    return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

// The entry at the path itself, a symbolic link not followed: the product's
// folders hold no links of their own, so a link counts for nothing, and
// neither does what it names. Throws, naming `operation`, when it cannot be
// looked at.
Platform::FileStamp entryAt(const fs::path& path, const char* operation)
{
    const Platform::FileStamp entry =
        Platform::Installed<Platform::Files>::get().statusOf(path, Platform::Files::Links::Stop);
    if (!entry.valid)
        throw fs::filesystem_error(operation, path, LongPath::lastError());
    return entry;
}

void deleteFile(const boost::filesystem::path& file)
{
    try {
        const Platform::FileStamp entry =
            Platform::Installed<Platform::Files>::get().statusOf(file, Platform::Files::Links::Stop);
        const std::uint32_t error = Platform::getLastError();
        if (!entry.valid && error != Platform::ERROR_FILE_NOT_FOUND_CODE
            && error != Platform::ERROR_PATH_NOT_FOUND_CODE)
            throw fs::filesystem_error("boost::filesystem::remove", file, LongPath::lastError());
        // Gone, or no longer a file, since the scan: nothing to delete.
        if (!entry.regularFile())
            return;
        // Windows refuses to delete a file that is open without delete
        // sharing, and so does LongPath: the helper's open log file must
        // survive the pruning.
        if (!LongPath::remove(file) && Platform::getLastError() != Platform::ERROR_FILE_NOT_FOUND_CODE)
            throw fs::filesystem_error("boost::filesystem::remove", file, LongPath::lastError());
    } catch (const boost::filesystem::filesystem_error& e) {
        TLOG_EVENT(ERROR, "FileSystemUtility", "ExceptionDeletingFile") << "Exception: " << textOf(e);
    }
}

} // namespace

void FileSystemUtility::collectFilesByAge(FolderScan& scan, const boost::filesystem::path& folder)
{
    for (boost::filesystem::directory_iterator it(folder), end; it != end; ++it) {
        const boost::filesystem::path& path = it->path();
        const Platform::FileStamp entry = entryAt(path, "boost::filesystem::symlink_status");
        if (!entry.regularFile())
            continue;
        ++scan.fileCount;
        scan.totalBytes += entry.size;
        // multimap::insert places equal keys after the ones already there.
        scan.filesByAge.insert(std::make_pair(std::time_t(entry.lastWriteSeconds()), path));
    }
}

void FileSystemUtility::deleteOldestFilesByCount(const boost::filesystem::path& folder, unsigned int maxFiles)
{
    try {
        FolderScan scan;
        collectFilesByAge(scan, folder);
        if (scan.fileCount <= maxFiles)
            return;
        std::uint32_t toDelete = scan.fileCount - maxFiles;
        for (auto it = scan.filesByAge.begin(); it != scan.filesByAge.end() && toDelete > 0; ++it, --toDelete)
            deleteFile(it->second);
    } catch (const boost::filesystem::filesystem_error& e) {
        TLOG_EVENT(ERROR, "FileSystemUtility", "ExceptionDeletingOldestFilesByCount") << "Exception: " << textOf(e);
    }
}

void FileSystemUtility::deleteOldestFilesBySize(const boost::filesystem::path& folder, std::uint64_t maxBytes)
{
    try {
        FolderScan scan;
        collectFilesByAge(scan, folder);
        if (scan.totalBytes <= maxBytes)
            return;
        std::uint64_t excess = scan.totalBytes - maxBytes;
        for (auto it = scan.filesByAge.begin(); it != scan.filesByAge.end() && excess > 0; ++it) {
            // The size now, not at the scan: the file may have changed since.
            const Platform::FileStamp entry = entryAt(it->second, "boost::filesystem::file_size");
            const std::uint64_t size = entry.regularFile() ? entry.size : 0;
            excess = size > excess ? 0 : excess - size;
            // Counted whether or not the deletion succeeds.
            deleteFile(it->second);
        }
    } catch (const boost::filesystem::filesystem_error& e) {
        TLOG_EVENT(ERROR, "FileSystemUtility", "ExceptionDeletingOldestFilesBySize") << "Exception: " << textOf(e);
    }
}

} // namespace Tellan
