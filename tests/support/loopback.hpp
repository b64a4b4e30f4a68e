#pragma once
// Loop-back sockets for tests of connection failures.
#include <thread>

namespace velk::test {

// A TCP socket bound to 127.0.0.1 on a free port, closed when the object goes away. With
// `listen` set, connections complete in the kernel but nothing ever answers (a silent server).
class LoopbackSocket {
public:
    explicit LoopbackSocket(bool listen = false);
    ~LoopbackSocket();
    LoopbackSocket(const LoopbackSocket&) = delete;
    LoopbackSocket& operator=(const LoopbackSocket&) = delete;
    int port() const { return port_; }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A plain-HTTP server on 127.0.0.1 that reads each request and closes the connection without
// any answer.
class HangingUpServer {
public:
    HangingUpServer();
    ~HangingUpServer();
    HangingUpServer(const HangingUpServer&) = delete;
    HangingUpServer& operator=(const HangingUpServer&) = delete;
    int port() const { return socket_.port(); }

private:
    LoopbackSocket socket_{true};
    std::thread acceptor_;
};

// A loop-back port on which nothing listens (bound once, then released).
int unused_loopback_port();

}  // namespace velk::test
