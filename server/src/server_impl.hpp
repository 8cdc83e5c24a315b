// What the server's parts share: the server's state, the connections it tracks and the
// entry points of the two protocols' sessions.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "quelm/common/log.hpp"
#include "memory_account.hpp"
#include "quelm/server/server.hpp"

namespace quelm_server {

namespace detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::awaitable;
using asio::use_awaitable;
inline constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
inline constexpr std::string_view kTarget = "quelm_server::server";
// How long a connection past its deadline has to take its last answer before it is cut off.
inline constexpr std::chrono::seconds kAnswerGrace{1};

// The value of the "date" header, formatted at most once a second per thread.
const std::string& http_date();

inline bool has_body(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

class Connection {
public:
    virtual ~Connection() = default;
    // Graceful: an idle connection closes at once, a busy one after its requests.
    virtual void shutdown() = 0;
    virtual void force_close() = 0;
};



// One read of a non-blocking socket into the room `space()` gives at the time of the read:
// straight away while the last read filled all its room (`more_may_wait`), otherwise once the
// socket reports data, so that a connection waiting for its peer costs no failed read.
template <typename Socket, typename Space>
awaitable<std::tuple<boost::system::error_code, std::size_t>> read_when_ready(Socket& socket, Space space,
                                                                            bool& more_may_wait) {
    while (true) {
        if (!more_may_wait) {
            auto [ec] = co_await socket.async_wait(Socket::wait_read, tuple_awaitable);
            if (ec) co_return std::tuple{ec, std::size_t{0}};
        }
        boost::system::error_code ec;
        const asio::mutable_buffer room = space();
        const std::size_t n = socket.read_some(room, ec);
        more_may_wait = !ec && n == room.size();
        if (ec != asio::error::would_block && ec != asio::error::try_again) co_return std::tuple{ec, n};
    }
}

}  // namespace detail

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
    Router router;
    ServerOptions options;
    boost::asio::any_io_executor exec;

    std::mutex mutex;
    bool stopping = false;
    std::unordered_map<detail::Connection*, std::weak_ptr<detail::Connection>> connections;
    std::function<void()> close_acceptor;
    detail::ProcessAccount account;

    Impl(Router r, ServerOptions o) : router(std::move(r)), options(o), account(o.max_held_bytes) {}

    boost::asio::awaitable<Response> dispatch(Request request) {
        bool failed = false;
        try {
            co_return co_await router.handle(std::move(request));
        } catch (const std::exception& e) {
            quelm_common::log::error(detail::kTarget, "Request handler failed: {}", e.what());
            failed = true;
        } catch (...) {
            failed = true;
        }
        (void)failed;
        co_return Response::empty(500);
    }

    void add(const std::shared_ptr<detail::Connection>& c) {
        bool stop_now;
        {
            std::lock_guard lock(mutex);
            connections.emplace(c.get(), c);
            stop_now = stopping;
        }
        if (stop_now) c->shutdown();
    }

    void remove(detail::Connection* c) {
        std::lock_guard lock(mutex);
        connections.erase(c);
    }

    std::size_t open_connections() {
        std::lock_guard lock(mutex);
        return connections.size();
    }

    std::vector<std::shared_ptr<detail::Connection>> snapshot() {
        std::vector<std::shared_ptr<detail::Connection>> out;
        std::lock_guard lock(mutex);
        for (auto& [raw, weak] : connections)
            if (auto c = weak.lock()) out.push_back(std::move(c));
        return out;
    }

    void stop() {
        std::function<void()> close;
        {
            std::lock_guard lock(mutex);
            if (stopping) return;
            stopping = true;
            close = close_acceptor;
        }
        if (close) close();
        for (auto& c : snapshot()) c->shutdown();
    }
};

namespace detail {

using ImplPtr = std::shared_ptr<Server::Impl>;

// A connection's requests until it ends; HTTP/1 hands a connection that opens with the
// HTTP/2 preface over to HTTP/2, with the bytes it has read.
awaitable<void> serve_http1(asio::ip::tcp::socket socket, ImplPtr server);
awaitable<void> serve_http1(asio::local::stream_protocol::socket socket, ImplPtr server);
awaitable<void> serve_http2(asio::ip::tcp::socket socket, beast::flat_buffer read, ImplPtr server);
awaitable<void> serve_http2(asio::local::stream_protocol::socket socket, beast::flat_buffer read, ImplPtr server);

}  // namespace detail

}  // namespace quelm_server
