#include "support/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace velk::test {

LoopbackSocket::LoopbackSocket(bool listen) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        (listen && ::listen(fd_, 4) != 0) || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd_);
        throw std::runtime_error("loop-back socket set-up failed");
    }
    port_ = ntohs(addr.sin_port);
}

LoopbackSocket::~LoopbackSocket() {
    if (fd_ >= 0) ::close(fd_);
}

HangingUpServer::HangingUpServer() {
    acceptor_ = std::thread([fd = socket_.fd()] {
        while (true) {
            const int client = ::accept(fd, nullptr, nullptr);
            if (client < 0) return;  // the listening socket was shut down
            // The request is read whole first, so that the close is a plain end of the connection
            // (closing with unread bytes would reset it instead).
            std::string request;
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                request.append(buffer, static_cast<std::size_t>(n));
            }
            ::close(client);
        }
    });
}

HangingUpServer::~HangingUpServer() {
    ::shutdown(socket_.fd(), SHUT_RDWR);
    acceptor_.join();
}

int unused_loopback_port() { return LoopbackSocket().port(); }

}  // namespace velk::test
