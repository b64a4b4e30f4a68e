/*
 * Runs cmake's install step on the build folder, then walks `prefix` to list the regular files.
 * The list is read from disk, so files that were there before count too.
 */
#include "support/install.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace velk::test {

std::vector<std::filesystem::path> install_programs(const std::filesystem::path& prefix) {
    const auto out = platform::run_process(
        {VELK_CMAKE_COMMAND, "--install", binary_dir().string(), "--prefix", prefix.string()}, {},
        std::chrono::minutes(5));
    if (out.exit_code != 0)
        throw std::runtime_error("cmake --install failed (" + std::to_string(out.exit_code) + "): " + out.stdout_bytes +
                                 out.stderr_bytes);
    std::vector<std::filesystem::path> files;
    // An install that lays down nothing may leave no folder; the list is then empty instead of the
    // iterator throwing.
    if (std::filesystem::exists(prefix))
        for (const auto& entry : std::filesystem::recursive_directory_iterator(prefix))
            if (entry.is_regular_file()) files.push_back(entry.path().lexically_relative(prefix));
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace velk::test
