/*
 * Runs xdg-open in a child process and translates the way it ended into a Polish message.
 * start_opener does all checks and allocations before forking and returns the child's id without
 * learning whether execv worked. That shows only in wait_for_opener, which reaps the child and
 * throws for any end other than exit code 0. Each OpenerRun should therefore reach wait_for_opener
 * once, or the ended child stays unreaped.
 */
#include "platform/opener.hpp"
#include "platform/system_error.hpp"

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
    // `<=` lets an empty last entry count: in "/usr/bin:" (9 characters) the second round starts
    // at 9 and yields ".". Without the trailing colon, start passes the size and the loop ends.
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        // An empty entry in PATH means the current folder.
        std::string candidate = end > start ? path.substr(start, end - start) : std::string(1, '.');
        candidate += '/';
        candidate += program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return {};
}

// The child's exit code when it could not run the opener at all.
constexpr int kExecFailed = 127;

// `code` uses the convention of wait_for_opener: -9 means ended by signal 9, a positive value is
// an exit code. The two codes with a meaning of their own are tested before the general texts.
std::string failure_reason(int code, bool folder) {
    if (code == OpenerFailedError::kNoProgram)
        return folder ? "brak programu do otwierania folderów" : "brak programu do otwierania tego rodzaju plików";
    if (code == kExecFailed) return "nie udało się uruchomić programu otwierającego";
    if (code < 0) return "program otwierający został przerwany (sygnał " + std::to_string(-code) + ")";
    return "program otwierający zakończył się błędem (kod " + std::to_string(code) + ")";
}

}  // namespace

std::vector<std::string> opener_command(const std::filesystem::path& path) {
    // For example, "-x" in /home/u becomes "/home/u/-x", and "a/../b" becomes "/home/u/b".
    return {"xdg-open", std::filesystem::absolute(path).lexically_normal().string()};
}

OpenerRun start_opener(const std::filesystem::path& path) {
    std::error_code ec;
    // With `ec` passed, a path that cannot be examined also counts as not found instead of raising
    // a filesystem error.
    if (!std::filesystem::exists(path, ec)) throw NotFoundError("Nie znaleziono: " + path.string());
    std::vector<std::string> command = opener_command(path);
    std::string program = find_in_path(command[0]);
    if (program.empty()) throw OSError("Nie znaleziono programu " + command[0] + " do otwierania plików.");
    OpenerRun run;
    run.path = command[1];
    run.folder = std::filesystem::is_directory(path, ec);
    // The pointers refer into `command`, which must stay unchanged until the fork. argv[0] remains
    // the short name, while execv gets the full path.
    std::vector<char*> argv;
    for (auto& word : command) argv.push_back(word.data());
    argv.push_back(nullptr);

    pid_t child = ::fork();
    if (child < 0) {
        const int e = errno;
        throw SystemCallError("Nie można uruchomić programu otwierającego: " + system_error_text(e), std::error_code(e, std::generic_category()));
    }
    if (child == 0) {
        // A session of its own: a signal meant for this program's terminal does not reach it.
        ::setsid();
        int null_fd = ::open("/dev/null", O_RDWR);
        if (null_fd >= 0) {
            ::dup2(null_fd, 0);
            ::dup2(null_fd, 1);
            ::dup2(null_fd, 2);
        }
        ::execv(program.c_str(), argv.data());
        ::_exit(kExecFailed);
    }
    // The child may still be on its way to execv; if that fails, it exits with kExecFailed.
    run.pid = child;
    return run;
}

void wait_for_opener(const OpenerRun& run) {
    int status = 0;
    pid_t got;
    // Blocks without a deadline and repeats only when a signal interrupts it.
    while ((got = ::waitpid(static_cast<pid_t>(run.pid), &status, 0)) < 0 && errno == EINTR) {
    }
    // Reaped elsewhere (no child of ours any more): its end cannot be told, so nothing is said.
    if (got < 0) return;
    // Folds both kinds of end into one number, negative for signals, so that they cannot be
    // confused with exit codes.
    int code = 0;
    if (WIFEXITED(status)) code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) code = -WTERMSIG(status);
    if (code == 0) return;
    const std::string what = run.folder ? "folderu" : "pliku";
    const std::string where = run.folder ? "Folder znajduje się w: " : "Plik znajduje się w: ";
    throw OpenerFailedError("Nie udało się otworzyć " + what + ": " + failure_reason(code, run.folder) + ". " + where +
                                run.path.string(),
                            code);
}

void open_with_default_app(const std::filesystem::path& path) { wait_for_opener(start_opener(path)); }

}  // namespace velk::platform
