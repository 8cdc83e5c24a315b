// Listening sockets: the open listener a program serves on, its failure type, and the
// adoption of a socket inherited from the service manager (socket activation).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <tl/expected.hpp>

#include <optional>
#include <string>
#include <system_error>
#include <variant>

namespace quelm_common::socket {

// A system I/O error: the operating system's description and error number, or a text of
// our own for a failure that has no error number.
class IoError {
public:
    static IoError from_errno(int code);
    static IoError from_code(const std::error_code& code);
    static IoError from_code(const boost::system::error_code& code);
    static IoError custom(std::string text);

    std::optional<int> os_code() const { return os_code_; }
    // "Address already in use (os error 98)", or the custom text.
    const std::string& text() const { return text_; }

private:
    std::optional<int> os_code_;
    std::string text_;
};

// The one failure type of listener creation.
class SocketError {
public:
    enum class Kind { Io, InvalidFdType };

    static SocketError io(IoError error) { return SocketError(Kind::Io, std::move(error)); }
    static SocketError io_errno(int code) { return io(IoError::from_errno(code)); }
    static SocketError invalid_fd_type(std::string text) { return SocketError(Kind::InvalidFdType, std::move(text)); }

    Kind kind() const { return kind_; }
    // The I/O error of an `Io` failure.
    const std::optional<IoError>& io_error() const { return io_; }
    // "IO error: ..." or "Invalid file descriptor type: ...".
    std::string to_string() const;

private:
    SocketError(Kind kind, IoError error) : kind_(kind), io_(std::move(error)) {}
    SocketError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Kind kind_;
    std::optional<IoError> io_;
    std::string text_;
};

// The kind of an inherited socket, by its address family.
enum class SocketType { Unix, Tcp };

// An open, non-blocking listening socket registered with an executor. Moving it moves the
// ownership of the descriptor; destroying it closes the descriptor.
class ListenerType {
public:
    using Tcp = boost::asio::ip::tcp::acceptor;
    using Unix = boost::asio::local::stream_protocol::acceptor;

    explicit ListenerType(Tcp acceptor) : acceptor_(std::move(acceptor)) {}
    explicit ListenerType(Unix acceptor) : acceptor_(std::move(acceptor)) {}

    bool is_tcp() const { return std::holds_alternative<Tcp>(acceptor_); }
    bool is_unix() const { return std::holds_alternative<Unix>(acceptor_); }
    Tcp& tcp() { return std::get<Tcp>(acceptor_); }
    Unix& unix_acceptor() { return std::get<Unix>(acceptor_); }
    std::variant<Tcp, Unix>& acceptor() { return acceptor_; }

private:
    std::variant<Tcp, Unix> acceptor_;
};

// Reads the address family of `fd` (SO_DOMAIN).
tl::expected<SocketType, SocketError> get_socket_type(int fd);

// Adopts the listening socket `fd` and registers it with `executor`. From the moment the
// descriptor's kind is known the listener owns it: a later failure closes it.
tl::expected<ListenerType, SocketError> try_fd_socket(const boost::asio::any_io_executor& executor, int fd);

// Formats a TCP endpoint as "127.0.0.1:5124" or "[::1]:5124".
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace quelm_common::socket
