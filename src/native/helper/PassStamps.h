#pragma once

#include "Platform/Files.h"

#include <QString>

#include <map>
#include <mutex>

namespace Tellan {

// What the report passes saw of the files they offered: the pass under way
// and the one before. A file whose writers cannot be told is sent, and
// deleted, only once it stood unchanged from one pass to the next.
//
// The reporter records on the main thread; the upload queue reads on the
// File Upload thread.
class PassStamps {
public:
    // A new pass: what the one under way saw becomes the pass before.
    void beginPass();
    void record(const QString& path, const Platform::FileStamp& stamp);
    // What the pass before saw at `path`; invalid when it saw nothing there.
    Platform::FileStamp previous(const QString& path) const;

private:
    mutable std::mutex mutex_;
    std::map<QString, Platform::FileStamp> previous_;
    std::map<QString, Platform::FileStamp> current_;
};

} // namespace Tellan
