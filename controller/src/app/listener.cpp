/*
 * Opens the socket the controller listens on: a TCP address, a Unix socket path or a socket
 * inherited as fd 0. create_config_based_listener picks the branch from the configuration variant,
 * and each branch returns either a listener or a SocketError. The TCP branch resolves the address
 * first and then tries the endpoints one by one. The Unix branch depends on its order of steps:
 * clear the path, create the directories, bind, listen, then set the permissions.
 */
#include "app/listener.hpp"

#include <quelm/common/hand_back.hpp>
#include <quelm/common/log.hpp>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>

#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <filesystem>
#include <vector>

namespace quelm_controller::app {

namespace {

constexpr std::string_view kTarget = "quelm_controller";

using quelm_common::socket::IoError;
using quelm_common::socket::ListenerType;
using quelm_common::socket::SocketError;
using boost::asio::ip::tcp;

using Endpoints = tl::expected<std::vector<tcp::endpoint>, IoError>;

// Host-name lookups block, so they run here rather than on an I/O thread.
boost::asio::thread_pool& blocking_pool() {
    // Built on first use and shared afterwards. With two threads, at most two lookups run at once
    // and further ones wait their turn.
    static boost::asio::thread_pool pool(2);
    return pool;
}

Endpoints lookup_host(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo would return the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0) {
        // EAI_SYSTEM means the real cause is in errno, which has to be read before another call
        // changes it. Other codes have their own text.
        if (rc == EAI_SYSTEM) return tl::unexpected(IoError::from_errno(errno));
        return tl::unexpected(IoError::custom(::gai_strerror(rc)));
    }
    std::vector<tcp::endpoint> endpoints;
    for (auto* ai = found; ai; ai = ai->ai_next) {
        // Keeps only the two families whose addresses fit the endpoint's storage, which the raw
        // copy below depends on.
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
        tcp::endpoint endpoint;
        // Copies the whole socket address, including the port, which getaddrinfo filled in from
        // the service argument.
        std::memcpy(endpoint.data(), ai->ai_addr, ai->ai_addrlen);
        endpoints.push_back(endpoint);
    }
    ::freeaddrinfo(found);
    return endpoints;
}

// A literal address ("127.0.0.1", "::1", "[::1]") is used as it is; anything else is looked up.
boost::asio::awaitable<Endpoints> resolve(const std::string& address, std::uint16_t port) {
    std::string literal = address;
    // make_address does not accept brackets, so "[::1]" is cut to "::1". The size test leaves "[]"
    // alone, as nothing would remain inside.
    if (literal.size() > 2 && literal.front() == '[' && literal.back() == ']') literal = literal.substr(1, literal.size() - 2);
    boost::system::error_code ec;
    auto ip = boost::asio::ip::make_address(literal, ec);
    if (!ec) co_return Endpoints(std::vector<tcp::endpoint>{tcp::endpoint(ip, port)});
    // The lookup owns copies of what it looks up: should this coroutine's context end first, it
    // finishes on its own and its result is dropped.
    auto lookup = quelm_common::hand_back::run_elsewhere(blocking_pool().get_executor(),
                                                         [address, port] { return lookup_host(address, port); });
    co_return co_await std::move(lookup);
}

// Each step runs only if the ones before it succeeded, so `ec` holds the first failure. On failure
// the acceptor's destructor closes the socket.
tl::expected<ListenerType, IoError> bind_tcp(const boost::asio::any_io_executor& executor, const tcp::endpoint& endpoint) {
    tcp::acceptor acceptor(executor);
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    // Has to be set before bind; otherwise a restart could be refused while connections of the
    // previous run are still in TIME_WAIT.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(tcp::acceptor::max_listen_connections, ec);
    if (ec) return tl::unexpected(IoError::from_code(ec));
    return ListenerType(std::move(acceptor));
}

boost::asio::awaitable<ListenerResult> create_tcp_listener(const config::TcpListener& config) {
    auto executor = co_await boost::asio::this_coro::executor;
    auto endpoints = co_await resolve(config.address, config.port);
    if (!endpoints) co_return tl::unexpected(SocketError::io(endpoints.error()));
    std::optional<IoError> last;
    for (const auto& endpoint : *endpoints) {
        auto listener = bind_tcp(executor, endpoint);
        if (listener) co_return std::move(*listener);
        last = listener.error();
    }
    // Reports the error of the last endpoint tried. `last` is empty only when the lookup succeeded
    // but gave no usable address.
    co_return tl::unexpected(SocketError::io(last ? *last : IoError::custom("could not resolve to any address")));
}

// Clears the way for a new socket at `path`: an old socket is removed; a directory or any
// other file is left alone and fails the listener.
tl::expected<void, SocketError> remove_stale_socket(const std::string& path) {
    struct stat info {};
    // lstat does not follow links, so a symbolic link at the path counts as another file and fails
    // with EADDRINUSE, even if it points to a socket.
    if (::lstat(path.c_str(), &info) != 0) return {};  // nothing there (or nothing we can see)
    if (S_ISDIR(info.st_mode)) return tl::unexpected(SocketError::io_errno(EISDIR));
    if (!S_ISSOCK(info.st_mode)) return tl::unexpected(SocketError::io_errno(EADDRINUSE));
    if (::unlink(path.c_str()) != 0) return tl::unexpected(SocketError::io_errno(errno));
    quelm_common::log::info(kTarget, "Removed existing Unix socket: {}", path);
    return {};
}

// Restores the file-creation mask on scope exit.
class UmaskScope {
public:
    // The mask belongs to the whole process, so files that other threads create during this scope
    // are affected too. Keep the scope as short as possible.
    explicit UmaskScope(mode_t mask) : previous_(::umask(mask)) {}
    ~UmaskScope() { ::umask(previous_); }
    UmaskScope(const UmaskScope&) = delete;
    UmaskScope& operator=(const UmaskScope&) = delete;

private:
    mode_t previous_;
};

ListenerResult create_unix_listener(const boost::asio::any_io_executor& executor, const config::UnixListener& config) {
    const std::string& path = config.path;
    if (auto cleared = remove_stale_socket(path); !cleared) return tl::unexpected(cleared.error());

    auto parent = std::filesystem::path(path).parent_path();
    // A bare file name has an empty parent and needs no directory.
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) return tl::unexpected(SocketError::io(IoError::from_code(ec)));
    }

    // The path must leave room for a terminating null: where sun_path has 108 bytes, as on Linux,
    // 107 is the longest accepted. Checking first returns an ordinary error, where Asio's endpoint
    // constructor would throw.
    if (path.size() >= sizeof(sockaddr_un::sun_path)) return tl::unexpected(SocketError::io_errno(ENAMETOOLONG));
    using Protocol = boost::asio::local::stream_protocol;
    ListenerType::Unix acceptor(executor);
    boost::system::error_code ec;
    acceptor.open(Protocol(), ec);
    if (!ec) {
        // With a mode to apply, the file is created owner-only and opened up afterwards, so it
        // is never more open than configured.
        std::optional<UmaskScope> restrictive;
        // Masking 0777 with 0177 leaves 0600. Without configured permissions the process's own
        // mask decides. The scope ends right after bind, which is the call that creates the file.
        if (config.permissions) restrictive.emplace(0177);
        acceptor.bind(Protocol::endpoint(path), ec);
    }
    if (!ec) acceptor.listen(ListenerType::Unix::max_listen_connections, ec);
    if (ec) return tl::unexpected(SocketError::io(IoError::from_code(ec)));

    if (config.permissions) {
        if (::chmod(path.c_str(), static_cast<mode_t>(*config.permissions)) != 0) {
            // Saved first because closing the acceptor may overwrite errno.
            int code = errno;
            acceptor.close(ec);
            return tl::unexpected(SocketError::io_errno(code));
        }
        quelm_common::log::info(kTarget, "Set Unix socket permissions to {:o}", *config.permissions);
    }
    return ListenerType(std::move(acceptor));
}

}  // namespace

// An unavailable fd 0 is only logged at info level here; the error still goes back to the caller,
// who decides what it means.
ListenerResult create_systemd_listener(const boost::asio::any_io_executor& executor) {
    auto listener = quelm_common::socket::try_fd_socket(executor, 0);
    if (listener) {
        quelm_common::log::info(kTarget, "Using fd 0 socket");
    } else {
        quelm_common::log::info(kTarget, "FD 0 socket not available ({})", listener.error().to_string());
    }
    return listener;
}

// Only the TCP branch can suspend, for its name lookup; the other two finish without waiting.
boost::asio::awaitable<ListenerResult> create_config_based_listener(const config::ListenerConfig& config) {
    auto executor = co_await boost::asio::this_coro::executor;
    if (const auto* tcp_config = std::get_if<config::TcpListener>(&config)) {
        co_return co_await create_tcp_listener(*tcp_config);
    }
    if (const auto* unix_config = std::get_if<config::UnixListener>(&config)) {
        co_return create_unix_listener(executor, *unix_config);
    }
    if (std::holds_alternative<config::SystemdListener>(config)) {
        co_return create_systemd_listener(executor);
    }
    // Reached when the variant holds none of the three kinds above, so such a configuration yields
    // an error and not a default listener.
    co_return tl::unexpected(SocketError::invalid_fd_type("No listener configuration provided"));
}

}  // namespace quelm_controller::app
