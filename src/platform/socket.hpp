#pragma once
// A TCP connection to a named host, as the e-mail sender speaks to its SMTP server, and the few
// network facts around it: the machine's own name and literal IP addresses.
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace velk::platform {

class TcpSocket {
public:
    enum class ConnectFailure {
        name_not_found,  // the host name does not resolve; `detail` is the resolver's text
        timed_out,       // no address answered before the deadline
        refused,         // every address refused; `detail` is the system's text for the last one
    };
    class ConnectError : public std::runtime_error {
    public:
        ConnectError(ConnectFailure failure, const std::string& detail)
            : std::runtime_error(detail), failure(failure), detail(detail) {}
        ConnectFailure failure;
        std::string detail;
    };

    // Tries each address of the host in turn, each within `timeout_seconds`; the connected socket
    // then waits at most that long for every send and receive. Throws ConnectError.
    static TcpSocket connect(const std::string& host, long long port, double timeout_seconds);

    TcpSocket() = default;
    ~TcpSocket();
    TcpSocket(TcpSocket&& other) noexcept;
    TcpSocket& operator=(TcpSocket&& other) noexcept;
    TcpSocket(const TcpSocket&) = delete;
    TcpSocket& operator=(const TcpSocket&) = delete;

    bool is_open() const { return handle_ >= 0; }
    // The system's handle, for a TLS library that drives the socket itself.
    int native_handle() const { return handle_; }
    // Sends or receives some bytes: the count done, 0 when the peer closed (receive), or -1 with
    // errno as the system left it (EINTR: try again; EAGAIN / EWOULDBLOCK: the wait ran out).
    // Sending to a vanished peer is an error, never a signal.
    long send_some(const char* data, std::size_t size);
    long receive_some(char* data, std::size_t size);
    void close() noexcept;

private:
    explicit TcpSocket(int handle) : handle_(handle) {}
    int handle_ = -1;
};

// While alive, a write to a connection whose peer has gone cannot raise a signal on this thread
// (SIGPIPE on POSIX; nothing to do elsewhere), and one raised meanwhile is dropped.
class BrokenPipeGuard {
public:
    BrokenPipeGuard();
    ~BrokenPipeGuard();
    BrokenPipeGuard(const BrokenPipeGuard&) = delete;
    BrokenPipeGuard& operator=(const BrokenPipeGuard&) = delete;

private:
    struct Saved;
    std::unique_ptr<Saved> saved_;
};

// This machine's host name; empty when the system does not tell.
std::string host_name();

// For a literal IPv4 or IPv6 address (without brackets): whether it is a loopback address
// (127.0.0.0/8, ::1, ::ffff:127.x.x.x). None when the text is no IP address.
std::optional<bool> ip_literal_is_loopback(const std::string& text);

}  // namespace velk::platform
