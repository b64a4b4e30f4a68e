/*
 * Creates uniquely named temporary folders that only the owner can enter.
 */
#include "platform/error.hpp"
#include "platform/system_error.hpp"
#include "platform/update_process.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace velk::platform {

std::filesystem::path user_temp_dir() {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    // Used when the configured temporary folder is missing or is not a folder.
    if (ec) base = "/tmp";
    return base;
}

std::filesystem::path make_private_temp_dir(const std::string& prefix) {
    const std::filesystem::path base = user_temp_dir();
    // mkdtemp replaces the six X characters in place, so afterwards this string holds the real
    // path.
    std::string pattern = (base / (prefix + "XXXXXX")).string();
    // mkdtemp creates the folder with mode 0700.
    if (!::mkdtemp(pattern.data()))
        throw_system_error("Nie można utworzyć folderu tymczasowego w", base, errno);
    ::chmod(pattern.c_str(), 0700);
    return pattern;
}

}  // namespace velk::platform
