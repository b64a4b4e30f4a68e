#pragma once
// Opening a file or folder with the desktop's default application (xdg-open here), the way a
// double click in the file manager would. The program is started with an argument vector, never
// through a shell, and is not waited for.
#include <filesystem>
#include <string>
#include <vector>

namespace velk::platform {

// The argument vector that opens `path`: the opener program and the path made absolute (so a
// name beginning with "-" can never read as an option).
std::vector<std::string> opener_command(const std::filesystem::path& path);

// Starts the opener for `path` and returns at once; the started program is detached (nothing
// waits for it and it leaves no zombie). Throws velk::NotFoundError when `path` does not exist
// and velk::OSError when the opener cannot be found or started.
void open_with_default_app(const std::filesystem::path& path);

}  // namespace velk::platform
