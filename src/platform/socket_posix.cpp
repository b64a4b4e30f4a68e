/*
 * Opens TCP connections with a bounded wait and wraps the POSIX calls behind them. A connect
 * resolves the host, tries its addresses one after another in non-blocking mode, and returns a
 * blocking socket whose sends and receives time out. TcpSocket owns its descriptor: a move leaves
 * -1 behind, so one object alone closes it. BrokenPipeGuard blocks SIGPIPE for the thread and
 * takes what came up meanwhile before it restores the old mask.
 */
#include "platform/socket.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velk::platform {

TcpSocket TcpSocket::connect(const std::string& host, long long port, double timeout_seconds) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string port_text = std::to_string(port);
    const int rc = getaddrinfo(host.c_str(), port_text.c_str(), &hints, &found);
    if (rc != 0) throw ConnectError(ConnectFailure::name_not_found, gai_strerror(rc));
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(found, freeaddrinfo);
    // Rounded up, so a tiny positive wait does not become a poll of 0 ms, which would not wait at
    // all: 0.0004 s gives 1 ms, 2.5 s gives 2500 ms.
    const int timeout_ms = static_cast<int>(std::ceil(timeout_seconds * 1000.0));
    std::string last_error = "connection refused";
    bool timed_out = false;
    for (addrinfo* ai = found; ai; ai = ai->ai_next) {
        const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) continue;
        const int flags = fcntl(fd, F_GETFL, 0);
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        int result = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
        // The handshake is still running. The socket becomes writable when it ends, well or badly,
        // so SO_ERROR has to tell which.
        if (result != 0 && errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            const int ready = ::poll(&p, 1, timeout_ms);
            if (ready == 0) {
                timed_out = true;
                ::close(fd);
                continue;
            }
            int error = 0;
            socklen_t len = sizeof error;
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
            if (ready < 0) error = errno;
            result = error == 0 ? 0 : -1;
            // Put into errno so that a failure found here and one returned by connect itself are
            // worded by the same line below.
            errno = error;
        }
        if (result != 0) {
            last_error = std::strerror(errno);
            ::close(fd);
            continue;
        }
        // Blocking again, since the two time-outs below bound only calls that block. 1.5 s becomes
        // tv_sec 1 and tv_usec 500000.
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(timeout_seconds);
        tv.tv_usec = static_cast<suseconds_t>((timeout_seconds - std::floor(timeout_seconds)) * 1e6);
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        return TcpSocket(fd);
    }
    // One address that timed out decides the kind of error, even when others refused.
    if (timed_out) throw ConnectError(ConnectFailure::timed_out, "connection timed out");
    throw ConnectError(ConnectFailure::refused, last_error);
}

TcpSocket::~TcpSocket() { close(); }

TcpSocket::TcpSocket(TcpSocket&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

TcpSocket& TcpSocket::operator=(TcpSocket&& other) noexcept {
    if (this != &other) {
        // The socket held so far would leak otherwise; the self check keeps a self-move from
        // closing the one it should keep.
        close();
        handle_ = other.handle_;
        other.handle_ = -1;
    }
    return *this;
}

long TcpSocket::send_some(const char* data, std::size_t size) {
    return static_cast<long>(::send(handle_, data, size, MSG_NOSIGNAL));
}

long TcpSocket::receive_some(char* data, std::size_t size) {
    return static_cast<long>(::recv(handle_, data, size, 0));
}

void TcpSocket::close() noexcept {
    if (handle_ >= 0) {
        ::close(handle_);
        handle_ = -1;
    }
}

struct BrokenPipeGuard::Saved {
    sigset_t old{};
    bool already_pending = false;
};

BrokenPipeGuard::BrokenPipeGuard() : saved_(std::make_unique<Saved>()) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE pending before the guard is not the guard's to drop; the destructor then leaves
    // it.
    saved_->already_pending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &set, &saved_->old);
}

BrokenPipeGuard::~BrokenPipeGuard() {
    if (!saved_->already_pending) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        timespec zero{0, 0};
        // Takes pending signals without waiting. This must come before the mask is restored, or
        // they would be delivered at that moment.
        while (sigtimedwait(&set, nullptr, &zero) > 0) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &saved_->old, nullptr);
}

std::string host_name() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

std::optional<bool> ip_literal_is_loopback(const std::string& text) {
    in_addr ip4{};
    if (inet_pton(AF_INET, text.c_str(), &ip4) == 1) return (ntohl(ip4.s_addr) >> 24) == 127;
    in6_addr ip6{};
    if (inet_pton(AF_INET6, text.c_str(), &ip6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&ip6) || (IN6_IS_ADDR_V4MAPPED(&ip6) && ip6.s6_addr[12] == 127);
    return std::nullopt;
}

}  // namespace velk::platform
