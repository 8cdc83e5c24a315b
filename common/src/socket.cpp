/*
 * Turns an already open file descriptor into an asio listener for a Unix or TCP socket, and builds
 * the error values that step can produce. try_fd_socket asks the kernel for the address family,
 * makes the descriptor non-blocking and hands it to an acceptor of the matching protocol, in that
 * order. Failures come back as SocketError in the expected result, with errno values and error
 * codes turned into text by IoError.
 */
#include "quelm/common/socket.hpp"

#include "quelm/common/log.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace quelm_common::socket {

namespace {

constexpr std::string_view kTarget = "quelm_common::socket";

std::string describe_errno(int code) {
    char buffer[256];
    // GNU strerror_r returns the text, which may or may not live in `buffer`.
    const char* text = ::strerror_r(code, buffer, sizeof buffer);
    return text ? std::string(text) : std::string("Unknown error ") + std::to_string(code);
}

bool set_nonblocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// On success the acceptor owns fd and closes it when destroyed. When assign fails it never took
// ownership, so fd is closed here.
template <typename Acceptor, typename Protocol>
tl::expected<ListenerType, SocketError> adopt(const boost::asio::any_io_executor& executor,
                                              const Protocol& protocol, int fd) {
    Acceptor acceptor(executor);
    boost::system::error_code ec;
    acceptor.assign(protocol, fd, ec);
    if (ec) {
        ::close(fd);
        return tl::unexpected(SocketError::io(IoError::from_code(ec)));
    }
    return ListenerType(std::move(acceptor));
}

}  // namespace

IoError IoError::from_errno(int code) {
    IoError error;
    error.os_code_ = code;
    // For code 2 the text becomes "No such file or directory (os error 2)".
    error.text_ = describe_errno(code) + " (os error " + std::to_string(code) + ")";
    return error;
}

IoError IoError::from_code(const std::error_code& code) {
    // Only system and generic codes are errno values that strerror_r can describe. Numbers of
    // other categories mean something else, so just their message is kept.
    if (code.category() == std::system_category() || code.category() == std::generic_category())
        return from_errno(code.value());
    return custom(code.message());
}

IoError IoError::from_code(const boost::system::error_code& code) {
    if (code.category() == boost::system::system_category() ||
        code.category() == boost::system::generic_category())
        return from_errno(code.value());
    return custom(code.message());
}

IoError IoError::custom(std::string text) {
    IoError error;
    error.text_ = std::move(text);
    return error;
}

std::string SocketError::to_string() const {
    switch (kind_) {
        case Kind::Io: return "IO error: " + io_->text();
        case Kind::InvalidFdType: return "Invalid file descriptor type: " + text_;
    }
    return {};
}

namespace {

// The address family of `fd`, or the failure that get_socket_type reports.
tl::expected<int, SocketError> socket_domain(int fd) {
    std::int32_t domain = 0;
    socklen_t length = sizeof domain;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0) {
        // errno is copied first, because building the strings below may overwrite it.
        int code = errno;
        return tl::unexpected(SocketError::invalid_fd_type(
            "getsockopt failed for fd " + std::to_string(fd) + ": " + IoError::from_errno(code).text()));
    }
    switch (domain) {
        case AF_UNIX:
        case AF_INET:
        case AF_INET6: return domain;
        default:
            return tl::unexpected(
                SocketError::invalid_fd_type("Unsupported socket domain: " + std::to_string(domain)));
    }
}

}  // namespace

tl::expected<SocketType, SocketError> get_socket_type(int fd) {
    return socket_domain(fd).map([](int domain) { return domain == AF_UNIX ? SocketType::Unix : SocketType::Tcp; });
}

// Until the family is known fd stays the caller's, and a failure there leaves it open. After that
// each failure path closes it, and success moves it into the listener.
tl::expected<ListenerType, SocketError> try_fd_socket(const boost::asio::any_io_executor& executor, int fd) {
    auto domain = socket_domain(fd);
    if (!domain) return tl::unexpected(domain.error());

    if (*domain == AF_UNIX) {
        log::info(kTarget, "Creating Unix socket listener from fd {}", fd);
    } else {
        log::info(kTarget, "Creating TCP socket listener from fd {}", fd);
    }

    if (!set_nonblocking(fd)) {
        int code = errno;
        ::close(fd);
        return tl::unexpected(SocketError::io_errno(code));
    }

    switch (*domain) {
        case AF_UNIX: return adopt<ListenerType::Unix>(executor, boost::asio::local::stream_protocol(), fd);
        case AF_INET6: return adopt<ListenerType::Tcp>(executor, boost::asio::ip::tcp::v6(), fd);
        // socket_domain lets only three families through, so the default is AF_INET.
        default: return adopt<ListenerType::Tcp>(executor, boost::asio::ip::tcp::v4(), fd);
    }
}

std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    const bool v6 = address.is_v6();
    std::string text;
    // The brackets keep the colons of the address apart from the port: ::1 with port 80 gives
    // "[::1]:80".
    if (v6) text += '[';
    text += address.to_string();
    if (v6) text += ']';
    text += ':';
    text += std::to_string(endpoint.port());
    return text;
}

}  // namespace quelm_common::socket
