// The accept loop and the stop: connections are accepted on the listening socket and tracked
// until they end; a stop closes the listener, the idle connections and, past the drain time,
// the rest.
#include "quelm/server/server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <ctime>
#include <thread>

#include "accept_failures.hpp"
#include "server_impl.hpp"

namespace quelm_server {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using detail::ImplPtr;
using detail::tuple_awaitable;
using detail::kTarget;

namespace detail {

const std::string& http_date() {
    thread_local std::time_t cached_second = 0;
    thread_local std::string cached;
    std::time_t now = std::time(nullptr);
    if (now != cached_second) {
        std::tm tm{};
        gmtime_r(&now, &tm);
        char buf[64];
        std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        cached.assign(buf, n);
        cached_second = now;
    }
    return cached;
}

}  // namespace detail

Server::Server(Router router, ServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(router), options)) {}

Server::~Server() = default;

namespace {

template <typename Protocol>
awaitable<boost::system::error_code> accept_loop(ImplPtr server, asio::basic_socket_acceptor<Protocol>& acceptor) {
    AcceptFailureReport report;
    while (true) {
        auto [ec, socket] = co_await acceptor.async_accept(server->exec, tuple_awaitable);
        if (ec) {
            {
                std::lock_guard lock(server->mutex);
                if (server->stopping) co_return boost::system::error_code{};
            }
            if (ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
                ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
                ec == asio::error::interrupted) {
                const std::string reason = ec.message();
                if (auto line = report.failed(reason, std::chrono::steady_clock::now()))
                    quelm_common::log::warn(kTarget, "{}", *line);
                asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(50));
                co_await pause.async_wait(tuple_awaitable);
                continue;
            }
            co_return ec;
        }
        // The connection's coroutine is made on an I/O thread, not here (see Accepting).
        auto exec = socket.get_executor();
        asio::post(exec, [exec, server, socket = std::move(socket)]() mutable {
            asio::co_spawn(exec, detail::serve_http1(std::move(socket), std::move(server)), asio::detached);
        });
    }
}

// The thread that accepts, with its acceptor. Each accepted socket gets a record in the
// runtime's reactor, made on the thread that completes the accept and kept for reuse after the
// socket closes. Made on the I/O threads, each record sat between the memory of the connections
// served there, and after a flood of connections each one kept a page of that freed memory
// resident (some 5 kB a connection, which no trim gives back); made here, where nothing that
// lasts as long as a connection is allocated, the records lie next to one another.
template <typename Protocol>
class Accepting {
public:
    Accepting() : work_(context_.get_executor()), acceptor_(context_), thread_([this] { context_.run(); }) {}
    // Stopped before the acceptor goes, so that nothing of it runs meanwhile; the join waits at
    // most for the handler the thread is in.
    ~Accepting() {
        context_.stop();
        thread_.join();
    }
    Accepting(const Accepting&) = delete;
    Accepting& operator=(const Accepting&) = delete;

    asio::basic_socket_acceptor<Protocol>& acceptor() { return acceptor_; }
    asio::any_io_executor executor() { return context_.get_executor(); }

private:
    asio::io_context context_{1};
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    asio::basic_socket_acceptor<Protocol> acceptor_;
    std::thread thread_;
};

template <typename Protocol>
awaitable<boost::system::error_code> run_acceptor(ImplPtr server, Protocol protocol, int fd) {
    // The end of the loop is awaited on this runtime, which so keeps the wait: torn down before
    // the loop has ended, it takes this frame along, and with it the accepting thread. Declared
    // before that thread, which is stopped first.
    const auto strand = asio::make_strand(server->exec);
    asio::steady_timer ended(strand, asio::steady_timer::time_point::max());
    bool loop_ended = false;
    boost::system::error_code result;
    std::exception_ptr failure;
    Accepting<Protocol> accepting;
    const asio::any_io_executor on_thread = accepting.executor();
    auto& acceptor = accepting.acceptor();
    boost::system::error_code ec;
    acceptor.assign(protocol, fd, ec);
    if (ec) {
        ::close(fd);
        co_return ec;
    }
    {
        std::lock_guard lock(server->mutex);
        server->close_acceptor = [&acceptor, on_thread] {
            asio::post(on_thread, [&acceptor] {
                boost::system::error_code ignored;
                acceptor.close(ignored);
            });
        };
        if (server->stopping) co_return boost::system::error_code{};
    }
    asio::co_spawn(on_thread, accept_loop(server, acceptor),
                   [&, strand](std::exception_ptr e, boost::system::error_code loop_ec) {
                       asio::post(strand, [&, e, loop_ec] {
                           failure = e;
                           result = loop_ec;
                           loop_ended = true;
                           ended.cancel();
                       });
                   });
    auto wait = [&]() -> awaitable<void> {
        if (!loop_ended) co_await ended.async_wait(tuple_awaitable);
    };
    auto waiting = wait();
    co_await asio::co_spawn(strand, std::move(waiting), use_awaitable);
    {
        std::lock_guard lock(server->mutex);
        server->close_acceptor = nullptr;
    }
    if (failure) std::rethrow_exception(failure);
    co_return result;
}

}  // namespace

awaitable<tl::expected<void, std::error_code>> Server::serve(ListenSocket socket, awaitable<void> shutdown) {
    ImplPtr server = impl_;
    server->exec = co_await asio::this_coro::executor;
    asio::co_spawn(server->exec, std::move(shutdown), [server](std::exception_ptr) { server->stop(); });

    boost::system::error_code ec;
    if (socket.kind == ListenSocket::Kind::Unix) {
        ec = co_await run_acceptor(server, asio::local::stream_protocol(), socket.fd);
    } else {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        ::getsockname(socket.fd, reinterpret_cast<sockaddr*>(&addr), &len);
        auto proto = addr.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4();
        ec = co_await run_acceptor(server, proto, socket.fd);
    }
    if (ec) {
        for (auto& c : server->snapshot()) c->force_close();
        co_return tl::make_unexpected(std::error_code(ec.value(), std::system_category()));
    }

    // Draining: wait for the open connections, then cut off whatever is still running.
    asio::steady_timer tick(server->exec);
    auto deadline = std::chrono::steady_clock::now() + server->options.drain_timeout;
    while (server->open_connections() > 0 && std::chrono::steady_clock::now() < deadline) {
        tick.expires_after(std::chrono::milliseconds(10));
        co_await tick.async_wait(tuple_awaitable);
    }
    for (auto& c : server->snapshot()) c->force_close();
    for (int i = 0; i < 500 && server->open_connections() > 0; ++i) {
        tick.expires_after(std::chrono::milliseconds(10));
        co_await tick.async_wait(tuple_awaitable);
    }
    co_return tl::expected<void, std::error_code>{};
}

}  // namespace quelm_server
