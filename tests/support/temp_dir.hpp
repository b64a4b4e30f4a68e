#pragma once
// A folder of its own for one test, removed afterwards.
#include <filesystem>
#include <string>

namespace velk::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Writes a file (parents created) with the given bytes.
void write_text(const std::filesystem::path& path, const std::string& content);
std::string read_text(const std::filesystem::path& path);

// Folder of the source tree and of the build tree.
std::filesystem::path source_dir();
std::filesystem::path binary_dir();

}  // namespace velk::test
