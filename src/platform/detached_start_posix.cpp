/*
 * Starts a program that outlives the caller and never becomes its direct child. It forks twice: a
 * short-lived child opens a new session, forks again and exits, and the grandchild changes folder
 * and runs the program. A close-on-exec pipe carries the outcome back. The caller reaps the first
 * child, reads the pipe to its end and turns the number of bytes and the child's exit status into
 * either a process id or an exception.
 */
#include "platform/error.hpp"
#include "platform/system_error.hpp"
#include "platform/update_process.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velk::platform {

long long start_detached(const std::vector<std::string>& argv, const std::filesystem::path& working_dir) {
    if (argv.empty()) throw OSError("Brak programu do uruchomienia.");
    // The pointers borrow from `argv`, and both this list and `dir` are built before the fork
    // because the child may not allocate.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const std::string dir = working_dir.string();
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        const int e = errno;
        throw_system_error("Nie można uruchomić programu", argv[0], e);
    }
    const pid_t child = ::fork();
    if (child < 0) {
        const int e = errno;
        ::close(report[0]);
        ::close(report[1]);
        throw_system_error("Nie można uruchomić programu", argv[0], e);
    }
    if (child == 0) {
        // Only async-signal-safe calls from here on. A second fork leaves the program with no
        // parent that would have to reap it.
        ::setsid();
        const pid_t grandchild = ::fork();
        if (grandchild < 0) {
            int e = errno;
            (void)!::write(report[1], &e, sizeof e);
            ::_exit(127);
        }
        if (grandchild > 0) {
            pid_t id = grandchild;
            (void)!::write(report[1], &id, sizeof id);
            ::_exit(0);
        }
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        // Every other descriptor is closed, except the report pipe (close-on-exec).
        const int keep = report[1];
        // With the pipe at 3 there is nothing between it and the standard streams, and the range 3
        // to 2 would be invalid.
        if (keep > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(keep - 1), 0u);
        ::syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0u, 0u);
        int e = 0;
        // The folder changes before execv, so a relative program path is resolved against
        // `working_dir`.
        if (!dir.empty() && ::chdir(dir.c_str()) != 0) e = errno;
        if (e == 0) {
            ::execv(args[0], args.data());
            e = errno;
        }
        int marker = -1;
        (void)!::write(keep, &marker, sizeof marker);
        (void)!::write(keep, &e, sizeof e);
        ::_exit(127);
    }
    ::close(report[1]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // The intermediate child writes the program's id (or its fork error); the program itself
    // writes -1 and the error only when it could not start.
    std::vector<char> got;
    char buffer[64];
    // End of file comes once no write end is left: a successful execv closes the grandchild's
    // copy, a failure closes it by exiting. Reaching it therefore means the start is decided.
    while (true) {
        const ssize_t n = ::read(report[0], buffer, sizeof buffer);
        if (n > 0) got.insert(got.end(), buffer, buffer + n);
        else if (n == 0 || errno != EINTR) break;
    }
    ::close(report[0]);
    if (got.size() < sizeof(pid_t)) throw OSError("Nie można uruchomić programu " + argv[0] + ".");
    pid_t id = 0;
    std::memcpy(&id, got.data(), sizeof id);
    // After a failed second fork the child exits with 127, and the bytes copied into `id` are an
    // errno value.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw_system_error("Nie można uruchomić programu", argv[0], id);
    }
    // With 4-byte ids and ints, a good start leaves 4 bytes; a failed chdir or execv adds 8,
    // making 12.
    if (got.size() >= sizeof(pid_t) + 2 * sizeof(int)) {
        int e = 0;
        std::memcpy(&e, got.data() + sizeof(pid_t) + sizeof(int), sizeof e);
        throw_system_error("Nie można uruchomić programu", argv[0], e);
    }
    return id;
}

}  // namespace velk::platform
