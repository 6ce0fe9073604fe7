#pragma once

// The programs' file operations under the rules of Windows file sharing, on
// paths of any length: a file that another description holds in use
// (FileInUse) is neither moved, replaced nor deleted, and a file that was
// read is deleted only while it is still exactly what was read. toLongPath
// is the text rule by which Windows takes a path of 260 characters or more,
// kept as a function of its own.
//
// Free functions that keep no state: any thread may call them.

#include "LongPath/Removal.h"
#include "Platform/Files.h"

#include <QString>

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace Tellan {

class FileInUse;

namespace LongPath {

// A path from Qt's text, through UTF-8 whatever the process locale: a path
// made from wide text converts through the locale, which throws for a
// non-ASCII name under LC_ALL=C and for any name under an invalid LANG.
boost::filesystem::path fromText(const QString& text);

// Backslash, backslash, question mark, backslash.
extern const char* const LONG_PATH_PREFIX;

// Paths with fewer wide (UTF-16) characters than this are used unchanged.
constexpr std::size_t LONG_PATH_LIMIT = 260;

// The long form: the path itself when it is shorter than the limit or when
// its narrow text holds the prefix anywhere; otherwise the prefix followed by
// the narrow text.
boost::filesystem::path toLongPath(const boost::filesystem::path& path);

// The platform's last error as an error code worded as the system words it,
// for the boost::filesystem::filesystem_error that file operations throw.
boost::system::error_code lastError();

// Makes the folder and any missing parents. True when a folder was created,
// false when it already existed; throws boost::filesystem::filesystem_error.
bool createDirectories(const boost::filesystem::path& path);

// True when a file or folder exists there; any error gives false.
bool exists(const boost::filesystem::path& path);

// Size in bytes; an error (no such file, or a folder) gives 2^64 - 1.
std::uint64_t fileSize(const boost::filesystem::path& path);

// Moves the file to the new name, replacing a file of that name and copying
// when the new name lies on another volume. A failure is not reported.
void rename(const boost::filesystem::path& oldPath, const boost::filesystem::path& newPath);

// True when a file (or an empty folder) was removed; a missing file or an
// error gives false.
bool remove(const boost::filesystem::path& path);

// Removes what stands at the path, whatever is in use: a file, a symbolic
// link (never followed) or a folder with all it holds. True when something
// was removed and nothing failed.
bool removeAll(const boost::filesystem::path& path);

// Removes a file that `hold` holds in use, then releases the hold, so that
// no one else can take the file up between the two. Without a hold, or with
// one on another file than the one now at `path`, it removes nothing: that
// file is not known to be the one held.
bool removeHeld(const boost::filesystem::path& path, FileInUse& hold);

// The entry at the path itself, a symbolic link not followed.
Platform::FileStamp stampOf(const boost::filesystem::path& path);

// The n-th other name (from 1 on) of the same kind as `name`: one that a
// report pass takes up as it would have taken up `name`. For a file that
// must stay while someone else has taken its own name.
typedef std::function<std::string(const std::string& name, int n)> NameOfKind;

// What became of a file to be deleted only if unchanged.
struct RemovalResult {
    Removal removal;
    // Where the file stands now when it stayed under another name than its
    // own; empty otherwise.
    boost::filesystem::path movedTo;
};

// Deletes the file at `path` only while removalOf allows it. What was read
// is the hold's stamp, or `stamp`; `previousPass` is what the report pass
// before saw at the name. The file is first moved aside under asideName,
// judged there (no writer can open it meanwhile), and then deleted, or given
// its name back, or, when someone has taken that, the first free name of
// its kind. The hold goes in any case.
RemovalResult removeIfUnchanged(const boost::filesystem::path& path, FileInUse& hold,
                                const Platform::FileStamp& previousPass, const NameOfKind& otherName);
RemovalResult removeIfUnchanged(const boost::filesystem::path& path, const Platform::FileStamp& stamp,
                                const Platform::FileStamp& previousPass, const NameOfKind& otherName);

// The name under which a removal judges a file: beside it, hidden, matching
// no name of a file to send, and carrying the file's own name, or, where
// the whole would pass the longest name a folder takes (255 bytes), its
// beginning and its end.
std::string asideName(const std::string& name);
// The file's own name, or its beginning and end (`isShortened`), in a name
// that asideName made; empty for any other.
std::string nameBeforeAside(const std::string& asideName, bool* isShortened = nullptr);

// Whether `name` is ".zorvik-removing-<pid>-<n>": a name aside without the
// file's own name.
bool isNamelessAside(const std::string& name);

// Where a file that a removal left aside stands once restoreLeftAside is
// done with it.
struct Restored {
    // Its own path, as far as its name aside tells it; empty for a name
    // that is no name aside, and for one without the own name when no kind
    // is given.
    boost::filesystem::path own;
    // Where it stands now; empty while it stays aside: a removal under way
    // holds it, or no name was free.
    boost::filesystem::path now;
};

// Gives a file that a removal left aside at `aside` (one whose process
// ended before it was done) its own name back, or, when someone has taken
// that or its name aside holds only the beginning and end of it, the first
// free name of its kind. A name aside without the file's own name gives it
// its hidden name without the dot and followed by `namelessExtension`;
// without one, such a file stays as it is. A file that stands under its
// own name as well loses that name and stays aside, for the next pass.
Restored restoreLeftAside(const boost::filesystem::path& aside, const NameOfKind& otherName,
                          const char* namelessExtension = nullptr);

// Moves a file that `hold` holds in use, as rename does, without letting go
// of it first; the hold goes once the file has moved and stays when it could
// not be moved. Without a hold, or with one on another file than the one at
// `oldPath`: rename, and the hold stays. True when the file moved.
bool renameHeld(const boost::filesystem::path& oldPath, const boost::filesystem::path& newPath, FileInUse& hold);

} // namespace LongPath
} // namespace Tellan
