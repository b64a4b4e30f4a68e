#pragma once
// Shared pieces of the fuzz targets: the input as text, a scratch file for readers that take a
// path, and a throw-away installation with one active company for the readers that need one.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace velk::fuzz {

inline std::string_view as_text(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// A private folder of this process (made once, under the system's temporary folder).
const std::filesystem::path& scratch_dir();
// Writes `bytes` to `name` inside scratch_dir() and returns its path.
std::filesystem::path scratch_file(const std::string& name, std::string_view bytes);

// Makes (once) an installation in a folder of its own, with a database and one active company,
// and returns the company's id. The working directory moves into that folder.
long long sandbox_company();

}  // namespace velk::fuzz
