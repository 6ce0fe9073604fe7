#pragma once

#include <boost/filesystem/path.hpp>

#include <cstddef>
#include <cstdint>

namespace Tellan {
namespace Platform {

// What stood at a path, or behind a handle, when it was looked at: which
// file, what kind of entry, how big, when last written and last changed.
struct FileStamp {
    enum class Kind { Regular, Folder, SymbolicLink, Other };

    // False when nothing stood there or it could not be looked at.
    bool valid = false;
    Kind kind = Kind::Other;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modifiedNanoseconds = 0;
    // Moves with every change of the contents or the attributes, a rename
    // included, and cannot be set back.
    std::int64_t changedNanoseconds = 0;

    bool regularFile() const { return valid && kind == Kind::Regular; }
    bool symbolicLink() const { return valid && kind == Kind::SymbolicLink; }
    // Seconds since the epoch, rounded down.
    std::int64_t lastWriteSeconds() const
    {
        const std::int64_t perSecond = 1000000000;
        return modifiedNanoseconds / perSecond - (modifiedNanoseconds % perSecond < 0 ? 1 : 0);
    }
    bool sameFile(const FileStamp& other) const
    {
        return valid && other.valid && device == other.device && inode == other.inode;
    }
    bool unchangedFrom(const FileStamp& other) const
    {
        return sameFile(other) && size == other.size && modifiedNanoseconds == other.modifiedNanoseconds;
    }
};

// The file operations of the programs (CreateFile, ReadFile, WriteFile,
// MoveFileEx, DeleteFile, CreateDirectory and their kin), on paths of any
// length: Windows takes long paths in their long form, and here a path
// beyond the kernel's limit reaches it relative to an open descriptor of
// its folder.
//
// Calls fail as Windows calls do: false, an invalid stamp or an invalid
// handle, with the last error set (2 file not found, 3 path not found,
// 5 access denied, 17 another volume, 145 folder not empty, 183 already
// exists).
//
// Any thread may call; a handle may be used on any thread, by one at a time.
class Files {
public:
    virtual ~Files() = default;

    // An open file: a descriptor that Qt can take over. Closed by close().
    typedef int Handle;
    static constexpr Handle kNoHandle = -1;

    enum class Links {
        // A symbolic link at the path is looked through, to what it names.
        Follow,
        // The entry at the path itself, a link included.
        Stop,
    };
    // What stands at `path`; invalid when nothing does (last error 2 or 3)
    // or it cannot be looked at.
    virtual FileStamp statusOf(const boost::filesystem::path& path, Links links) = 0;

    // Makes one folder. False when it cannot; 183 when something already
    // stands at the path.
    virtual bool makeFolder(const boost::filesystem::path& path) = 0;

    // Renames within a volume, replacing a file at the new name; 17 when the
    // new name lies on another volume, and nothing was done.
    virtual bool move(const boost::filesystem::path& from, const boost::filesystem::path& to) = 0;

    // Copies every byte of a regular file, with its mode and last-write
    // time, replacing the target. False when any part fails; a failed copy
    // leaves no target and never touches the source.
    virtual bool copy(const boost::filesystem::path& from, const boost::filesystem::path& to) = 0;

    // Removes a file, a symbolic link itself, or an empty folder.
    virtual bool remove(const boost::filesystem::path& path) = 0;

    // Removes whatever stands at `path`: a folder with all it holds, never
    // following a link. False when nothing was there or anything failed.
    virtual bool removeAll(const boost::filesystem::path& path) = 0;

    // Opens a regular file for reading, never through a symbolic link at
    // `path`; 5 for anything else there.
    virtual Handle openForReading(const boost::filesystem::path& path) = 0;

    // Opens the file at `path` for reading and appending (FILE_APPEND_DATA),
    // making it when it is missing: every append goes to the file's end in
    // one call, with nothing buffered in the process.
    virtual Handle openForAppending(const boost::filesystem::path& path) = 0;
    // The same for a new file (CREATE_NEW): 183 when one stands there.
    virtual Handle createForAppending(const boost::filesystem::path& path) = 0;

    // Closes a handle; kNoHandle is ignored. False when closing reported an
    // error (a late write error).
    virtual bool close(Handle handle) = 0;

    // Writes `size` bytes at the file's end in one call: the bytes that got
    // into the file (fewer on a full disk), or -1.
    virtual std::int64_t append(Handle handle, const char* data, std::size_t size) = 0;

    // Reads up to `size` bytes from `offset`: the bytes read, 0 at the end,
    // or -1.
    virtual std::int64_t readAt(Handle handle, std::uint64_t offset, char* data, std::size_t size) = 0;

    static Files& native();
};

} // namespace Platform
} // namespace Tellan
