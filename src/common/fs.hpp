#pragma once
// File operations that keep files whole.
#include <filesystem>
#include <string>
#include <string_view>

namespace velk::fs {

namespace stdfs = std::filesystem;

// Writes the whole content to a temporary sibling, flushes it to disk and replaces the target
// in one step: readers see the old file or the new one, never a part. Parent folders are created.
// Throws velk::OSError naming the path.
void write_file_atomic(const stdfs::path& path, std::string_view content);

// Creates the file only when nothing exists at the path (O_EXCL). Returns false when it existed.
// `owner_only` gives it owner-only permissions from the start.
bool create_exclusive(const stdfs::path& path, std::string_view content, bool owner_only = false);

// Renames without replacing: false when the target already exists. Throws velk::OSError otherwise.
bool rename_no_replace(const stdfs::path& from, const stdfs::path& to);

// A name in `folder` for `file_name` that is free now: the name itself, else "stem_1.ext", "stem_2.ext", ...
stdfs::path unique_free_name(const stdfs::path& folder, const std::string& file_name);

// Whole file as bytes in a string. Throws velk::OSError naming the path.
std::string read_file(const stdfs::path& path);

// Platform line ends for text files people open ("\r\n" on Windows, "\n" elsewhere).
std::string_view platform_line_end();

// The text with every "\n" turned into the platform line end.
std::string with_platform_line_ends(std::string_view text);

}  // namespace velk::fs
