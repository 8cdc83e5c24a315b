/*
 * Accepts HTTP or HTTPS connections on a loopback port, records each request it reads and answers
 * with the status a callback returns. One background thread runs the accept loop and the
 * connections as coroutines, while tests call in from their own threads. The record and the close
 * callback are shared under one mutex, and a condition variable wakes a test waiting for requests.
 * A request is recorded before its status is asked for, so a test can see it while the answer is
 * held back. HTTPS adds a handshake before the same serving loop.
 */
#include "notification_sink.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quelm_controller::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

struct WebhookSink::Server {
    // Port 0 lets the system pick a free one. The acceptor is already listening when its
    // constructor returns, so port() is valid and clients may connect as soon as the sink exists.
    Server(std::function<unsigned(std::size_t)> status, const TestPki* pki)
        : status_(std::move(status)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        if (pki) {
            tls_.emplace(asio::ssl::context::tls_server);
            tls_->use_certificate_chain(asio::buffer(pki->server_cert_pem));
            tls_->use_private_key(asio::buffer(pki->server_key_pem), asio::ssl::context::pem);
        }
        // Queued before the thread starts, since run() would return at once on a context without
        // work.
        asio::co_spawn(io_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~Server() {
        // Makes run() return without waiting for open connections, even one held for an hour. The
        // join then waits for a callback still running on the thread, before the members it uses
        // are destroyed.
        io_.stop();
        thread_.join();
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            boost::system::error_code ec;
            auto socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            // Touched only on the server's single thread, so it needs no lock.
            const std::size_t connection = accepted_++;
            if (tls_) asio::co_spawn(io_, serve_tls(std::move(socket), connection), asio::detached);
            else asio::co_spawn(io_, serve(beast::tcp_stream(std::move(socket)), connection), asio::detached);
        }
    }
    asio::awaitable<void> serve_tls(asio::ip::tcp::socket socket, std::size_t connection) {
        beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *tls_);
        boost::system::error_code ec;
        co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
        // A failed handshake ends the connection here and leaves nothing in the record.
        if (!ec) co_await serve(std::move(stream), connection);
    }
    template <typename Stream>
    asio::awaitable<void> serve(Stream stream, std::size_t connection) {
        // Outlives the single request: a read may already take in bytes of the next one on a
        // kept-alive connection.
        beast::flat_buffer buffer;
        for (;;) {
            http::request<http::string_body> request;
            boost::system::error_code ec;
            co_await http::async_read(stream, buffer, request, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            std::size_t index;
            bool close = false;
            {
                std::lock_guard l(mutex_);
                index = seen_.size();
                seen_.push_back({std::string(request.method_string()), std::string(request.target()),
                                 std::string(request["Content-type"]), std::string(request["X-HMAC"]), request.body(),
                                 std::chrono::steady_clock::now(), connection});
                // An empty callback means the connection stays open. Read under the lock because
                // close_after() may set it while the server runs.
                close = close_ && close_(index);
            }
            cv_.notify_all();
            // Called without the lock: the callback may block, and requests() and wait_for() must
            // keep working meanwhile.
            const unsigned status = status_(index);
            if (status == 0) {
                // Waiting keeps the stream alive. Returning at once would close the socket, and
                // the client would see a closed connection instead of silence.
                asio::steady_timer hold(co_await asio::this_coro::executor, std::chrono::hours(1));
                co_await hold.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                co_return;
            }
            http::response<http::string_body> response{static_cast<http::status>(status), 11};
            response.body() = "ignored";
            response.keep_alive(request.keep_alive());
            response.prepare_payload();
            co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
            // Returning destroys the stream and so closes the socket, after the response has been
            // written.
            if (ec || !request.keep_alive() || close) co_return;
        }
    }

    std::function<unsigned(std::size_t)> status_;
    std::function<bool(std::size_t)> close_;
    std::size_t accepted_ = 0;
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::optional<asio::ssl::context> tls_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<SeenRequest> seen_;
};

WebhookSink::WebhookSink(std::function<unsigned(std::size_t)> status, const TestPki* pki)
    : server_(std::make_unique<Server>(std::move(status), pki)) {}

WebhookSink::~WebhookSink() = default;

unsigned short WebhookSink::port() const { return server_->acceptor_.local_endpoint().port(); }

void WebhookSink::close_after(std::function<bool(std::size_t)> close) {
    std::lock_guard l(server_->mutex_);
    server_->close_ = std::move(close);
}

// Returns a copy, so a test can go through it while further requests arrive.
std::vector<SeenRequest> WebhookSink::requests() {
    std::lock_guard l(server_->mutex_);
    return server_->seen_;
}

// Counts from the start of the sink, not from this call: with two requests already recorded,
// waiting for 2 returns at once and waiting for 3 needs one more.
bool WebhookSink::wait_for(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock l(server_->mutex_);
    return server_->cv_.wait_for(l, timeout, [&] { return server_->seen_.size() >= n; });
}

}  // namespace quelm_controller::test
