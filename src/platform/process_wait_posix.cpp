#include "platform/update_process.hpp"

#include <cerrno>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace velk::platform {

ProcessWait wait_for_process_end(long long pid, std::chrono::milliseconds timeout) {
    if (pid <= 0) return ProcessWait::unknown;
    // A pidfd names this very process (no reuse of the id) and becomes readable when it ends,
    // also while it is a zombie nobody has reaped yet.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (fd < 0) return errno == ESRCH ? ProcessWait::ended : ProcessWait::unknown;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    ProcessWait result = ProcessWait::still_running;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        const int n = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
        if (n > 0) {
            result = ProcessWait::ended;
            break;
        }
        if (n == 0) break;
        if (errno != EINTR) {
            result = ProcessWait::unknown;
            break;
        }
    }
    ::close(fd);
    return result;
}

}  // namespace velk::platform
