#pragma once
// Loop-back sockets for tests of connection failures.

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

private:
    int fd_ = -1;
    int port_ = 0;
};

// A loop-back port on which nothing listens (bound once, then released).
int unused_loopback_port();

}  // namespace velk::test
