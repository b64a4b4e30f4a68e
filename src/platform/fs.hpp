#pragma once
// The file-system calls that std::filesystem lacks: a file's stamp (size and modification time),
// writing a new file whole and flushed, and the link and rename forms that never replace.
// common/fs builds the program's file operations on these.
#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>

namespace velk::platform {

// What a "has this file changed" check compares: equal stamps mean the same content as far as
// the file system tells. A path that cannot be examined has `exists` false and `error` set.
struct FileStamp {
    bool exists = false;
    bool directory = false;
    long long size = 0;
    long long mtime_ns = 0;  // modification time, nanoseconds since the epoch
    std::error_code error;
    bool operator==(const FileStamp& other) const {
        return exists == other.exists && directory == other.directory && size == other.size &&
               mtime_ns == other.mtime_ns;
    }
};

// The stamp of the file the path names (links followed). Never throws.
FileStamp file_stamp(const std::filesystem::path& path) noexcept;

// The outcome of write_new_file: which step failed, and the system's error.
struct WriteOutcome {
    enum Step { done, create, write } step = done;
    std::error_code error;
    explicit operator bool() const { return step == done; }
};

// Creates a file that must not exist yet (the exclusive create every writer of the program
// uses), writes all of `content` and, with `to_disk`, flushes it to the disk. `owner_only` makes
// it owner read-write from the start; otherwise, when `mode_of` names an existing file, the new
// file takes that file's permissions. On failure nothing is left at the path. Never throws.
WriteOutcome write_new_file(const std::filesystem::path& path, std::string_view content, bool owner_only = false,
                            const std::filesystem::path& mode_of = {}, bool to_disk = true) noexcept;

// Gives `from` the second name `to`; fails with std::errc::file_exists when `to` exists.
std::error_code link_file(const std::filesystem::path& from, const std::filesystem::path& to) noexcept;

// Renames `from` to `to` without replacing anything: fails with std::errc::file_exists when `to`
// exists. Where the file system cannot rename that way, a link and an unlink do it for files.
std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) noexcept;

// Forces a folder's entries to the disk, so that a name just renamed or linked into it outlives a
// power cut. A file system that cannot sync a folder (it refuses with EINVAL) leaves nothing to
// do. Never throws.
std::error_code sync_folder(const std::filesystem::path& folder) noexcept;

// Tests see each folder sync_folder has synced through this; empty: nobody is told.
void set_folder_sync_observer(std::function<void(const std::filesystem::path& folder)> observer);

}  // namespace velk::platform
