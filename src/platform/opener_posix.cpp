#include "platform/opener.hpp"
#include "platform/system_error.hpp"

#include "platform/error.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velk::platform {
namespace {

// The opener's full path from $PATH, looked up before forking (nothing after fork may allocate).
std::string find_in_path(const std::string& program) {
    const char* path_env = std::getenv("PATH");
    std::string path = path_env ? path_env : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string candidate = end > start ? path.substr(start, end - start) : std::string(1, '.');
        candidate += '/';
        candidate += program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return {};
}

}  // namespace

std::vector<std::string> opener_command(const std::filesystem::path& path) {
    return {"xdg-open", std::filesystem::absolute(path).lexically_normal().string()};
}

void open_with_default_app(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) throw NotFoundError("Nie znaleziono: " + path.string());
    std::vector<std::string> command = opener_command(path);
    std::string program = find_in_path(command[0]);
    if (program.empty()) throw OSError("Nie znaleziono programu " + command[0] + " do otwierania plików.");
    std::vector<char*> argv;
    for (auto& word : command) argv.push_back(word.data());
    argv.push_back(nullptr);

    // Double fork: the intermediate child exits at once and is reaped here, so the opener is
    // adopted by init and nothing has to wait for it.
    pid_t child = ::fork();
    if (child < 0) {
        const int e = errno;
        throw SystemCallError("Nie można uruchomić programu otwierającego: " + system_error_text(e), std::error_code(e, std::generic_category()));
    }
    if (child == 0) {
        pid_t grandchild = ::fork();
        if (grandchild == 0) {
            ::setsid();
            int null_fd = ::open("/dev/null", O_RDWR);
            if (null_fd >= 0) {
                ::dup2(null_fd, 0);
                ::dup2(null_fd, 1);
                ::dup2(null_fd, 2);
            }
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
        ::_exit(grandchild < 0 ? 1 : 0);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw OSError("Nie można uruchomić programu otwierającego " + command[0] + ".");
}

}  // namespace velk::platform
