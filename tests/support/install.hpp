#pragma once
// The programs as `cmake --install` lays them out, in a folder of a test's own.
#include <filesystem>
#include <vector>

namespace velk::test {

// Installs this build under `prefix` with `cmake --install` and returns the installed files,
// relative to `prefix`, sorted. Throws std::runtime_error with cmake's output when it fails.
std::vector<std::filesystem::path> install_programs(const std::filesystem::path& prefix);

}  // namespace velk::test
