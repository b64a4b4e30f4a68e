/*
 * Runs a helper program to its end under a deadline and collects its output, and offers a few
 * process and file calls beside it. run_process forks a child in its own process group and uses
 * three pipes: two for the output streams and one on which the child reports a failed start. It
 * first settles whether the start worked, then polls both streams until they close, then waits for
 * the exit code. One deadline covers the last two phases, and passing it kills the group and reaps
 * the child.
 */
#include "platform/process.hpp"
#include "platform/system_error.hpp"

#include "platform/error.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace velk::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Sole owner of a descriptor, so every exception in run_process closes the pipes. A value of -1
// means it holds none.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes the current descriptor before taking over the new one; without an argument it just
    // closes.
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// Both ends are close-on-exec, so the started program keeps only the copies that dup2 puts on 0, 1
// and 2.
void make_pipe(Fd& read_end, Fd& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        const int e = errno;
        throw SystemCallError("Nie można utworzyć potoku: " + system_error_text(e), std::error_code(e, std::generic_category()));
    }
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
}

std::string seconds_text(double seconds) {
    char buf[32];
    // "%g" drops needless zeros: 30.0 gives "30" and 0.5 gives "0.5".
    std::snprintf(buf, sizeof buf, "%g", seconds);
    std::string text = buf;
    std::replace(text.begin(), text.end(), '.', ',');  // "0,5", as a Polish reader writes it
    return text;
}

// Kills the whole process group of the child and waits for the child itself.
void kill_and_reap(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Maps a wait status to the number callers see: exit code 2 gives 2, an end by SIGKILL gives -9.
int exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return -1;
}

}  // namespace

ProcessOutput run_process(const std::vector<std::string>& argv, const std::filesystem::path& working_dir,
                          std::chrono::duration<double> timeout) {
    if (argv.empty() || argv[0].empty()) throw OSError("Nie podano programu do uruchomienia");

    // The program path is taken relative to our own folder, not the child's working folder.
    std::string program = argv[0];
    // Needed because the child changes folder before execv, which would otherwise resolve a
    // relative path there. The program still sees the original word as its argv[0].
    if (program.find('/') != std::string::npos) program = std::filesystem::absolute(program).string();
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const std::string dir = working_dir.string();

    Fd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (null_in.get() < 0) {
        const int e = errno;
        throw_system_error("Nie można otworzyć", "/dev/null", e);
    }
    Fd out_r, out_w, err_r, err_w, fail_r, fail_w;
    make_pipe(out_r, out_w);
    make_pipe(err_r, err_w);
    make_pipe(fail_r, fail_w);

    // Counted from before the fork. A zero or negative timeout still starts the program, which is
    // then killed at the first check.
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
    pid_t pid = ::fork();
    if (pid < 0) {
        const int e = errno;
        throw_system_error("Nie można uruchomić programu", argv[0], e);
    }
    if (pid == 0) {
        // Child: only async-signal-safe calls from here on.
        ::setpgid(0, 0);
        ::dup2(null_in.get(), 0);
        ::dup2(out_w.get(), 1);
        ::dup2(err_w.get(), 2);
        // Tells the parent which step failed: 1 for changing folder, 2 for execv.
        int stage = 0;
        if (!dir.empty() && ::chdir(dir.c_str()) != 0) {
            stage = 1;
        } else {
            ::execv(program.c_str(), args.data());
            stage = 2;
        }
        int report[2] = {stage, errno};
        // Eight bytes are far below the pipe's atomic write limit, so the parent gets the report
        // whole or not at all.
        ssize_t ignored = ::write(fail_w.get(), report, sizeof report);
        (void)ignored;
        ::_exit(127);
    }
    ::setpgid(pid, pid);  // also from here, so the group exists before any kill
    // The parent's write ends must go before it reads: while it held them, neither the report pipe
    // nor the output streams would ever reach their end.
    out_w.reset();
    err_w.reset();
    fail_w.reset();
    null_in.reset();

    // This read blocks until the child reports, or until a successful execv closes the last write
    // end and it returns 0.
    int report[2] = {0, 0};
    ssize_t got;
    do {
        got = ::read(fail_r.get(), report, sizeof report);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof report)) {
        // The child is exiting after its report, so it is reaped here before any exception leaves.
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        const int err = report[1];
        if (report[0] == 1)
            throw_system_error("Nie można przejść do folderu", dir, err);
        const std::string text = system_error_sentence("Nie można uruchomić programu", argv[0], std::error_code(err, std::generic_category()));
        // A refused start gets its own type, so callers can tell it from a missing program.
        if (err == EACCES || err == EPERM) throw SystemPermissionError(text, std::error_code(err, std::generic_category()));
        throw SystemCallError(text, std::error_code(err, std::generic_category()));
    }

    ProcessOutput result;
    struct Stream {
        Fd* fd;
        std::string* sink;
        bool open = true;
    } streams[2] = {{&out_r, &result.stdout_bytes}, {&err_r, &result.stderr_bytes}};
    char buf[65536];
    // Builds the exception only after the child is dead and reaped, so `throw timed_out()` leaves
    // no child behind.
    auto timed_out = [&]() -> TimeoutError {
        kill_and_reap(pid);
        return TimeoutError("Program " + argv[0] + " nie odpowiedział w czasie (" + seconds_text(timeout.count()) + " s)");
    };

    // Ends when both streams reach their end, not when the program exits. A process it left behind
    // with an inherited stream keeps this loop going, at most until the deadline.
    while (streams[0].open || streams[1].open) {
        pollfd fds[2];
        nfds_t n = 0;
        // Matches each poll slot to its stream, since a closed stream is left out and the
        // positions shift.
        Stream* which[2];
        for (auto& s : streams)
            if (s.open) {
                fds[n] = {s.fd->get(), POLLIN, 0};
                which[n++] = &s;
            }
        // Rounded down to whole milliseconds, so a remainder below 1 ms already counts as timed
        // out.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) throw timed_out();
        // Waits at most one second a round: with 2500 ms left it polls for 1000 and then looks at
        // the clock again.
        int rc = ::poll(fds, n, static_cast<int>(std::min<long long>(left, 1000)));
        if (rc < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            kill_and_reap(pid);
            throw SystemCallError("Błąd odczytu wyjścia programu: " + system_error_text(err), std::error_code(err, std::generic_category()));
        }
        for (nfds_t i = 0; i < n; ++i) {
            // POLLHUP and POLLERR also lead to a read, which is how the end of a stream is
            // noticed.
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            // One read per round, because the pipe is in blocking mode and a second read could
            // stall on an empty one.
            ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
            if (r > 0) {
                which[i]->sink->append(buf, static_cast<size_t>(r));
            } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
                which[i]->open = false;
                which[i]->fd->reset();
            }
        }
    }

    // Both streams are closed; the program may still be finishing.
    auto pause = std::chrono::microseconds(200);
    for (;;) {
        int status = 0;
        // WNOHANG returns 0 while the program still runs, which leaves room for the deadline check
        // below.
        pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid) {
            result.exit_code = exit_code_of(status);
            return result;
        }
        if (w < 0 && errno != EINTR) {
            const int e = errno;
            throw SystemCallError("Błąd oczekiwania na program: " + system_error_text(e), std::error_code(e, std::generic_category()));
        }
        if (Clock::now() >= deadline) throw timed_out();
        std::this_thread::sleep_for(pause);
        // The pause doubles from 200 µs through 12800 and then stays at 20000, so a quick exit is
        // noticed soon and a slow one costs little.
        pause = std::min(pause * 2, std::chrono::microseconds(20000));
    }
}

long long current_process_id() { return static_cast<long long>(::getpid()); }

std::string process_start_token(long long pid) {
    if (pid <= 0) return {};
    std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "re");
    if (!f) return {};
    char buf[1024];
    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    const std::string stat(buf, n);
    // Fields after the command name, which is in parentheses and may hold anything: state is
    // field 3 and the start time field 22.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return {};
    size_t pos = close + 1;
    for (int field = 3; field <= 22; ++field) {
        while (pos < stat.size() && stat[pos] == ' ') ++pos;
        // The last field has no space after it, so the end falls back to the text's size. In a
        // text that is too short the later fields come out empty, and so does the token.
        const size_t end = std::min(stat.find(' ', pos), stat.size());
        if (field == 3 && stat.compare(pos, end - pos, "Z") == 0) return {};  // ended, not yet reaped
        if (field == 22) return end > pos ? stat.substr(pos, end - pos) : std::string();
        pos = end;
    }
    return {};
}

void sync_file_to_disk(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::filesystem::filesystem_error("open", path, std::error_code(errno, std::generic_category()));
    // The error is saved before close, which could overwrite errno.
    if (::fsync(fd) != 0) {
        std::error_code ec(errno, std::generic_category());
        ::close(fd);
        throw std::filesystem::filesystem_error("fsync", path, ec);
    }
    ::close(fd);
}

bool is_temporary_access_error(const std::error_code& ec) {
    // These conditions match EACCES and EPERM.
    return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
}

}  // namespace velk::platform
