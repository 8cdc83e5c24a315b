// Ports for the tests that name a port before something binds it. A port that is let go and
// bound again later can meanwhile become the source port of another process's outgoing
// connection, if it lies in the kernel's ephemeral range (ip_local_port_range): these lie
// outside it. Where the program can bind port 0 and tell its port, or take a bound socket,
// prefer that.
#pragma once

namespace quelm_testing {

// A TCP port outside the ephemeral range, held bound (without listening) on every address
// until released: a connection to 127.0.0.1 on it is refused and nobody else can bind it.
// For an address where no one listens, or for a node that binds the port later (release()
// just before its bind). free_port() is such a port let go at once.
class HeldPort {
public:
    HeldPort();
    ~HeldPort();
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;

    int port() const { return port_; }
    // Lets the port go and returns it.
    int release();

private:
    int fd_ = -1;
    int port_ = 0;
};

// A TCP socket listening on 127.0.0.1, on a port the kernel chose (stored in `port`), for a
// program that serves a socket it inherits; -1 (errno set) when it cannot be made.
int listening_loopback_socket(int& port);

}  // namespace quelm_testing
