/*
 * Gives each test a private folder under the system's temp directory, and helpers that write and
 * read whole files as raw bytes. The source and build folders come from macros that the build has
 * to define.
 */
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace velk::test {

TempDir::TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "velk-test-XXXXXX").string();
    // mkdtemp overwrites the X's inside templ itself, so templ holds the real folder name only
    // after this call.
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

TempDir::~TempDir() {
    // With an error_code, a folder that cannot be removed does not throw out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void write_text(const std::filesystem::path& path, const std::string& content) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << content;
    if (!out) throw std::runtime_error("write failed: " + path.string());
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("read failed: " + path.string());
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::filesystem::path source_dir() { return VELK_SOURCE_DIR; }
std::filesystem::path binary_dir() { return VELK_BINARY_DIR; }

}  // namespace velk::test
