// An in-process server on a real loopback socket, and small blocking clients.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quelm/server/server.hpp"

namespace quelm_server::testing {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

// Port 0 makes the kernel pick a free port, which getsockname then reports through `port`, so
// tests can run side by side. The socket is already listening on return: a client may connect
// before the server accepts, and the kernel queues it.
inline int listen_tcp(int& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 128);
    // getsockname reads this as the room in addr and overwrites it with the size it filled in.
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

// The path is unlinked before the bind, which fails with "address in use" when a file from an
// earlier socket is still there.
inline int listen_unix(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ::unlink(path.c_str());
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 128);
    return fd;
}

// Runs one Server on four threads of its own from construction to destruction. Handlers may run in
// parallel, so state that a route shares with the test needs its own lock or atomics.
class TestServer {
public:
    // An empty unix_path selects TCP on a free port. With a Unix socket port_ stays 0, so port()
    // is of use for TCP only.
    explicit TestServer(Router router, ServerOptions options = {}, std::string unix_path = {})
        : work_(asio::make_work_guard(ioc_)), stop_timer_(ioc_), server_(std::move(router), options) {
        // The timer serves as a signal: with its expiry at the end of time, only the cancel in
        // stop() ends the wait.
        stop_timer_.expires_at(asio::steady_timer::time_point::max());
        ListenSocket socket = unix_path.empty()
                                  ? ListenSocket{ListenSocket::Kind::Tcp, listen_tcp(port_)}
                                  : ListenSocket{ListenSocket::Kind::Unix, listen_unix(unix_path)};
        // The promise gives out its future once; sharing it lets wait_stopped, result and the
        // destructor each look at the same outcome.
        auto future = result_.get_future();
        done_ = future.share();
        asio::co_spawn(
            ioc_,
            [this, socket]() -> asio::awaitable<void> {
                auto r = co_await server_.serve(socket, wait_for_stop());
                result_.set_value(r);
            },
            asio::detached);
        for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { ioc_.run(); });
    }

    // The order matters: serve gets up to 40 seconds to return while the threads still run its
    // drain, then the context is stopped and the threads are joined before the members they use go
    // away. A test that already called stop() loses nothing, as cancelling a timer without waiters
    // does nothing.
    ~TestServer() {
        stop();
        done_.wait_for(std::chrono::seconds(40));
        work_.reset();
        ioc_.stop();
        for (auto& t : threads_) t.join();
    }

    int port() const { return port_; }
    asio::io_context& context() { return ioc_; }

    void stop() {
        // The cancel runs on a context thread, so stop() returns before it has taken effect;
        // wait_stopped tells when serve is done.
        asio::post(ioc_, [this] { stop_timer_.cancel(); });
    }

    // Waits for `serve` to return; false on time-out.
    bool wait_stopped(std::chrono::milliseconds limit) {
        return done_.wait_for(limit) == std::future_status::ready;
    }
    // Blocks until serve has returned, without a limit.
    tl::expected<void, std::error_code> result() { return done_.get(); }

private:
    // as_tuple delivers the cancel's error as a value, so the coroutine returns normally instead
    // of throwing into serve.
    asio::awaitable<void> wait_for_stop() { co_await stop_timer_.async_wait(asio::as_tuple(asio::use_awaitable)); }

    // Declared first and so destroyed last, after the guard and the timer that refer to it.
    asio::io_context ioc_;
    // Keeps run() from returning while nothing is pending, for instance after serve has ended.
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    asio::steady_timer stop_timer_;
    Server server_;
    int port_ = 0;
    std::promise<tl::expected<void, std::error_code>> result_;
    std::shared_future<tl::expected<void, std::error_code>> done_;
    std::vector<std::thread> threads_;
};

// A blocking HTTP/1 client on one connection.
class Client {
public:
    // A `receive_buffer` size (bytes) keeps the server from handing a large answer over at once.
    explicit Client(int port, int receive_buffer = 0) : socket_(ioc_) {
        socket_.open(asio::ip::tcp::v4());
        // Set between open and connect, because TCP settles its window scaling in the handshake.
        if (receive_buffer > 0) socket_.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
        socket_.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)});
    }
    void send(const std::string& raw) { asio::write(socket_, asio::buffer(raw)); }

    // Reads one response; nullopt when the server closed the connection instead.
    std::optional<bhttp::response<bhttp::string_body>> read(bool head = false) {
        bhttp::response_parser<bhttp::string_body> parser;
        // An answer to HEAD may carry a Content-Length but no body; without the skip the parser
        // would wait for bytes that never come.
        parser.skip(head);
        // Beast's default limit for a response body is 8 MiB, less than the largest answers the
        // tests fetch.
        parser.body_limit(64 * 1024 * 1024);
        boost::system::error_code ec;
        // Bytes read past this answer stay in buffer_ for the next call, which is what makes
        // pipelined answers readable one by one.
        bhttp::read(socket_, buffer_, parser, ec);
        if (ec) return std::nullopt;
        return parser.release();
    }

    // Sends what the server still takes; false once it has closed the connection.
    bool try_send(const std::string& raw) {
        boost::system::error_code ec;
        asio::write(socket_, asio::buffer(raw), ec);
        return !ec;
    }

    // What the socket has, past whatever a read of an answer took already.
    std::size_t read_some_raw(char* into, std::size_t size, boost::system::error_code& ec) {
        return socket_.read_some(asio::buffer(into, size), ec);
    }

    // True when something (an answer, or the end) waits to be read.
    bool readable_now() {
        // A zero time-out makes poll return at once. It sees the socket only, not what buffer_
        // already holds.
        pollfd p{socket_.native_handle(), POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
    }

    // True when the server has closed the connection (reads end of stream).
    bool closed_by_peer() {
        // Blocks until a byte or the end arrives, and a byte that arrives is consumed. A reset
        // counts as closed too, since closing a socket with unread input sends a reset instead of
        // a normal end.
        char c;
        boost::system::error_code ec;
        socket_.read_some(asio::buffer(&c, 1), ec);
        return ec == asio::error::eof || ec == asio::error::connection_reset;
    }

private:
    asio::io_context ioc_;
    asio::ip::tcp::socket socket_;
    boost::beast::flat_buffer buffer_;
};

// `extra` holds whole header lines, each with its own line end, such as "Upgrade: x\r\n"; the last
// "\r\n" here is the blank line that ends the head.
inline std::string get_request(const std::string& target, const std::string& extra = {},
                               const std::string& method = "GET") {
    return method + " " + target + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n";
}

}  // namespace quelm_server::testing
