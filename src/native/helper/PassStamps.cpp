/*
 * Two maps under one mutex: record fills the pass under way, and previous reads the pass before
 * it.
 */
#include "PassStamps.h"

namespace Tellan {

void PassStamps::beginPass()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Swapped, then cleared, so the older pass is dropped and a path the last pass did not record
    // reads as invalid.
    previous_.swap(current_);
    current_.clear();
}

void PassStamps::record(const QString& path, const Platform::FileStamp& stamp)
{
    std::lock_guard<std::mutex> lock(mutex_);
    current_[path] = stamp;
}

Platform::FileStamp PassStamps::previous(const QString& path) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = previous_.find(path);
    return found == previous_.end() ? Platform::FileStamp() : found->second;
}

} // namespace Tellan
