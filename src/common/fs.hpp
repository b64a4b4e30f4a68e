#pragma once
// File operations that keep files whole.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velk::fs {

namespace stdfs = std::filesystem;

// Writes the whole content to a temporary sibling ("<name>.tmp-<hex>"), flushes it to disk and
// replaces the target in one step: readers see the old file or the new one, never a part. The
// folder is then synced, so the new file outlives a power cut (a failed sync throws, though the
// new file already stands under its name). Temporary siblings of this file
// that a stopped writer left (older than a few minutes) are removed first. Parent folders are
// created. Throws velk::OSError naming the path.
void write_file_atomic(const stdfs::path& path, std::string_view content);

// Creates the file only when nothing exists at the path (O_EXCL): written under a temporary
// sibling ("<name>.new-<hex>") and linked into place, the folder synced, stale siblings removed
// as write_file_atomic does. Returns false when it existed. `owner_only` gives it owner-only
// permissions from the start.
bool create_exclusive(const stdfs::path& path, std::string_view content, bool owner_only = false);

// Syncs the folder of `path` after a file was renamed onto `path` by other means than the two
// above, so the new name outlives a power cut. Throws velk::OSError naming the folder.
void sync_folder_after_rename(const stdfs::path& path);

// Renames without replacing: false when the target already exists. Throws velk::OSError otherwise.
bool rename_no_replace(const stdfs::path& from, const stdfs::path& to);

// A name in `folder` for `file_name` that is free now: the name itself, else "stem_1.ext", "stem_2.ext", ...
stdfs::path unique_free_name(const stdfs::path& folder, const std::string& file_name);

// Whole file as bytes in a string. Throws velk::OSError naming the path.
std::string read_file(const stdfs::path& path);

// Platform line ends for text files people open ("\r\n" on Windows, "\n" elsewhere).
std::string_view platform_line_end();

// `relative` joined to `root` when the result stays inside `root`; none for an empty or absolute
// path, a drive or root name, or ".." parts that climb out. Lexical: links are not followed, so
// callers that create files there must not follow links either.
std::optional<stdfs::path> join_inside(const stdfs::path& root, const stdfs::path& relative);

// `root` joined with a name from outside (a branch code, a KSeF number, a file name, a company
// name) when the result stays inside `root`: no empty, absolute or drive name, no ".." climbing
// out, no backslash or colon (Windows separators) and no control characters. Throws
// velk::ValueError naming the refused name otherwise.
stdfs::path path_inside(const stdfs::path& root, std::string_view name);

// True when `path` lies below `root`, compared component by component on their lexical normal
// forms (no text prefix games: "/a/bc" is not inside "/a/b"). Equal paths do not count.
bool lies_inside(const stdfs::path& root, const stdfs::path& path);

// Flushes a file, or a folder's entries (after a rename into it), to disk. Throws velk::OSError.
void flush_to_disk(const stdfs::path& path);

// A file name as UTF-8 text: the name itself when it is valid UTF-8, otherwise its bytes read as
// Windows-1250 (what Polish Windows programs write), with anything that has no character and
// every control character replaced by "_". Never holds bytes a UTF-8 reader refuses.
std::string readable_name(std::string_view raw);

}  // namespace velk::fs

namespace velk::fs {

// True when `path`, made absolute and normalised lexically (".." and "." resolved), lies inside
// `root` (equally normalised) or is the root itself. For paths built from outside input (names
// in answers of other systems) before anything is written there.
bool stays_inside_root(const stdfs::path& root, const stdfs::path& path);

// Writes the content as a new file in `folder` under `file_name` or, when that name is taken,
// under the first free "stem_1.ext" ... "stem_<max_number>.ext". The content goes to a temporary
// sibling first (flushed to disk) and is then renamed without replacing onto the name, so a
// crash never leaves a truncated file under a real name and two writers never take one name.
// Returns the path written, or an empty path when every name up to max_number is taken.
// Throws velk::OSError when the folder cannot be written.
stdfs::path create_numbered_file(const stdfs::path& folder, const std::string& file_name, std::string_view content,
                                 int max_number);
// The text with every "\n" turned into the platform line end.
std::string with_platform_line_ends(std::string_view text);

}  // namespace velk::fs
