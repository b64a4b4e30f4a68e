/*
 * Answers the engine's questions about the program's folder, file permissions, platform tag and
 * account through Linux and POSIX calls.
 */
#include "platform/platform.hpp"

#include <pwd.h>
#include <sys/stat.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <unistd.h>
#include <system_error>
#include <vector>

namespace velk::platform {

std::filesystem::path program_dir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    // Without a readable /proc link the current folder serves instead.
    if (ec || exe.empty()) return std::filesystem::current_path(ec);
    auto canonical = std::filesystem::weakly_canonical(exe, ec);
    // If resolving fails, the link's own target is still used.
    return (ec ? exe : canonical).parent_path();
}

bool set_owner_only(const std::filesystem::path& path) noexcept {
    return ::chmod(path.c_str(), S_IRUSR | S_IWUSR) == 0;
}

bool has_owner_permissions() noexcept { return true; }

std::string program_file_name() { return "velk_ksef"; }

std::string update_platform_tag() {
#if defined(__x86_64__)
    return "linux-x64";
#elif defined(__aarch64__)
    return "linux-arm64";
#else
    return "linux-unknown";
#endif
}

std::string account_name() {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // An account without an entry gives return code 0 and a null `found`, so both are checked.
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_name)
        return {};
    // The name points into `buffer`; the returned string copies it before the buffer goes away.
    return found->pw_name;
}

void release_free_memory() noexcept {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

}  // namespace velk::platform
