// The ports the tests choose for a later bind: outside the kernel's ephemeral range, so that
// no outgoing connection takes one meanwhile, and, while held, refused and bound by no one else.
#include <quelm/testing/ports.hpp>
#include <quelm/testing/support.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

namespace {

sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    return addr;
}

// 0 when a listener could be bound to 127.0.0.1:port (and was closed again), else errno.
int bind_error(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const auto addr = loopback(port);
    const int error = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
    ::close(fd);
    return error;
}

// 0 when a connection to 127.0.0.1:port was accepted, else errno.
int connect_error(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const auto addr = loopback(port);
    const int error = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
    ::close(fd);
    return error;
}

TEST(Ports, ChosenPortsLieOutsideTheEphemeralRange) {
    int low = 0, high = 0;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    ASSERT_GT(high, 0);
    for (int i = 0; i < 200; ++i) {
        const int held = quelm_testing::HeldPort().port();
        const int free = quelm_testing::free_port();
        for (int port : {held, free}) {
            EXPECT_GE(port, 1024);
            EXPECT_LE(port, 65535);
            EXPECT_TRUE(port < low || port > high) << port << " in " << low << "-" << high;
        }
    }
}

TEST(Ports, AHeldPortRefusesConnectionsAndIsBoundByNoOneElseUntilReleased) {
    quelm_testing::HeldPort held;
    EXPECT_EQ(connect_error(held.port()), ECONNREFUSED);
    EXPECT_EQ(bind_error(held.port()), EADDRINUSE);
    EXPECT_EQ(held.release(), held.port());
    EXPECT_EQ(bind_error(held.port()), 0);
}

}  // namespace
