#pragma once
// Helpers shared by the archive module's source files.
#include "common/json_text.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace velk::archive_tools::detail {

namespace stdfs = std::filesystem;

// The module's JSON file form: indented by two, `ascii` escaping every non-ASCII character,
// each line break written as `line_end`.
std::string json_file_text(const Record& value, bool ascii, std::string_view line_end);
// Writes a new file (an existing one is an error and stays untouched).
void write_new_file(const stdfs::path& path, std::string_view content);
// A new folder of this process's user only, named `prefix` + a unique part, inside `parent`.
stdfs::path private_temp_folder(const stdfs::path& parent, const std::string& prefix);
// Absolute, with every link and "." or ".." part resolved (the path need not exist).
stdfs::path resolved(const stdfs::path& path);
// A regular file at the path itself (a link to one does not count).
bool is_regular_no_link(const stdfs::path& path);

}  // namespace velk::archive_tools::detail
