/*
 * Forks and executes a program with its output sent to a file, and later kills and reaps it. The
 * pid returned by start_program is the only link between the two calls, and the caller keeps it.
 */
#include "support/child_program.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace velk::test {

pid_t start_program(const std::vector<std::string>& argv, const std::filesystem::path& output, bool with_errors,
                    const std::filesystem::path& working_dir, const std::optional<std::vector<std::string>>& env) {
    // Everything the child needs is made before the fork: it only redirects and executes.
    std::vector<std::string> args = argv, vars = env.value_or(std::vector<std::string>{});
    // These only point into args and vars, which must stay unchanged until execve; it expects a
    // null pointer at the end of each list.
    std::vector<char*> arg_ptrs, env_ptrs;
    for (auto& a : args) arg_ptrs.push_back(a.data());
    arg_ptrs.push_back(nullptr);
    for (auto& e : vars) env_ptrs.push_back(e.data());
    env_ptrs.push_back(nullptr);
    const std::string out = output.string(), dir = working_dir.string();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Opened before the chdir, so a relative output path counts from the parent's directory.
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        if (with_errors) ::dup2(fd, 2);
        // Status 126 means the folder could not be entered, 127 below that the program could not
        // be executed.
        if (!dir.empty() && ::chdir(dir.c_str()) != 0) ::_exit(126);
        ::execve(arg_ptrs[0], arg_ptrs.data(), env ? env_ptrs.data() : environ);
        ::_exit(127);
    }
    return pid;
}

void stop_program(pid_t& pid) {
    // Needed because kill() with 0 or -1 would signal a whole group of processes.
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
}

}  // namespace velk::test
