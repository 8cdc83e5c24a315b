#include "quelm/common/socket.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using namespace quelm_common::socket;

TEST(IoError, TextIsTheSystemDescriptionWithItsNumber) {
    EXPECT_EQ(IoError::from_errno(EADDRINUSE).text(), "Address already in use (os error 98)");
    EXPECT_EQ(IoError::from_errno(ENOTSOCK).text(), "Socket operation on non-socket (os error 88)");
    EXPECT_EQ(IoError::from_code(std::make_error_code(std::errc::is_a_directory)).text(), "Is a directory (os error 21)");
    EXPECT_EQ(IoError::from_code(boost::system::error_code(EACCES, boost::system::system_category())).text(),
              "Permission denied (os error 13)");
    EXPECT_EQ(IoError::custom("could not resolve to any address").text(), "could not resolve to any address");
    EXPECT_EQ(SocketError::io_errno(EADDRINUSE).to_string(), "IO error: Address already in use (os error 98)");
    EXPECT_EQ(SocketError::invalid_fd_type("No listener configuration provided").to_string(),
              "Invalid file descriptor type: No listener configuration provided");
}

TEST(GetSocketType, KindFollowsTheAddressFamily) {
    struct Case {
        int family;
        int type;
        std::optional<SocketType> kind;  // nullopt: refused
    };
    const Case cases[] = {
        {AF_UNIX, SOCK_STREAM, SocketType::Unix},
        {AF_UNIX, SOCK_DGRAM, SocketType::Unix},  // only the family is looked at
        {AF_INET, SOCK_STREAM, SocketType::Tcp},
        {AF_INET, SOCK_DGRAM, SocketType::Tcp},
        {AF_INET6, SOCK_STREAM, SocketType::Tcp},
        {AF_NETLINK, SOCK_RAW, std::nullopt},
    };
    for (const auto& c : cases) {
        int fd = ::socket(c.family, c.type, 0);
        if (fd < 0) continue;  // family not available here
        auto kind = get_socket_type(fd);
        if (c.kind) {
            ASSERT_TRUE(kind.has_value()) << c.family << ": " << kind.error().to_string();
            EXPECT_EQ(*kind, *c.kind) << c.family;
        } else {
            ASSERT_FALSE(kind.has_value());
            EXPECT_EQ(kind.error().to_string(), "Invalid file descriptor type: Unsupported socket domain: " + std::to_string(c.family));
        }
        ::close(fd);
    }
}

TEST(GetSocketType, NonSocketAndClosedDescriptorsNameTheSystemError) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    auto kind = get_socket_type(pipe_fds[0]);
    ASSERT_FALSE(kind.has_value());
    EXPECT_EQ(kind.error().kind(), SocketError::Kind::InvalidFdType);
    EXPECT_EQ(kind.error().to_string(), "Invalid file descriptor type: getsockopt failed for fd " +
                                            std::to_string(pipe_fds[0]) + ": Socket operation on non-socket (os error 88)");
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);

    EXPECT_EQ(get_socket_type(pipe_fds[0]).error().to_string(),
              "Invalid file descriptor type: getsockopt failed for fd " + std::to_string(pipe_fds[0]) +
                  ": Bad file descriptor (os error 9)");
}

TEST(TryFdSocket, AdoptedListenerIsNonBlockingAndAccepts) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(fd, 4), 0);

    boost::asio::io_context io;
    auto listener = try_fd_socket(io.get_executor(), fd);
    ASSERT_TRUE(listener.has_value()) << listener.error().to_string();
    ASSERT_TRUE(listener->is_tcp());
    EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
    auto local = listener->tcp().local_endpoint();
    EXPECT_EQ(endpoint_text(local), "127.0.0.1:" + std::to_string(local.port()));

    bool accepted = false;
    boost::asio::ip::tcp::socket client(io);
    client.async_connect(local, [](boost::system::error_code) {});
    listener->tcp().async_accept([&](boost::system::error_code ec, boost::asio::ip::tcp::socket) { accepted = !ec; });
    io.run_for(std::chrono::seconds(5));
    EXPECT_TRUE(accepted);

    // The listener owns the descriptor: destroying it closes it.
    listener = tl::unexpected(SocketError::invalid_fd_type("gone"));
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

TEST(TryFdSocket, RefusedDescriptorIsLeftOpen) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    boost::asio::io_context io;
    EXPECT_FALSE(try_fd_socket(io.get_executor(), pipe_fds[0]).has_value());
    EXPECT_NE(::fcntl(pipe_fds[0], F_GETFD), -1);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
}

TEST(EndpointText, Ipv6IsBracketed) {
    EXPECT_EQ(endpoint_text({boost::asio::ip::make_address("::1"), 5124}), "[::1]:5124");
    EXPECT_EQ(endpoint_text({boost::asio::ip::make_address("0.0.0.0"), 80}), "0.0.0.0:80");
}

}  // namespace
