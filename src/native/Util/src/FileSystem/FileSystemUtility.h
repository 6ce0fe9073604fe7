#pragma once

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <ctime>
#include <map>

namespace Tellan {

// Keeps a folder bounded by deleting its oldest regular files (by last-write
// time). Only the regular files directly inside the folder count: symbolic
// links are neither followed, counted nor deleted. Every file-system failure
// is logged here; callers never see one. No locks: one thread at a time may
// prune a folder (in the helper, the main thread).
class FileSystemUtility {
public:
    struct FolderScan {
        std::uint32_t fileCount = 0;
        std::uint64_t totalBytes = 0;
        // Oldest first; equal times keep the listing's order.
        std::multimap<std::time_t, boost::filesystem::path> filesByAge;
    };

    static void deleteOldestFilesByCount(const boost::filesystem::path& folder, unsigned int maxFiles);
    static void deleteOldestFilesBySize(const boost::filesystem::path& folder, std::uint64_t maxBytes);

    // Throws boost::filesystem::filesystem_error on any file-system error.
    static void collectFilesByAge(FolderScan& scan, const boost::filesystem::path& folder);
};

} // namespace Tellan
