#include "quelm/server/server.hpp"

#include <nghttp2/nghttp2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <tuple>
#include <utility>
#include <unordered_map>

#include "accept_failures.hpp"
#include "quelm/common/log.hpp"
#include "upgrade_state.hpp"

namespace quelm_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::awaitable;
using asio::use_awaitable;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kTarget = "quelm_server::server";
constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// How long a connection past its deadline has to take its last answer before it is cut off.
constexpr std::chrono::seconds kAnswerGrace{1};

namespace {

// The value of the "date" header, formatted at most once a second per thread.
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

bool has_body(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

class Connection {
public:
    virtual ~Connection() = default;
    // Graceful: an idle connection closes at once, a busy one after its requests.
    virtual void shutdown() = 0;
    virtual void force_close() = 0;
};

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
    Router router;
    ServerOptions options;
    asio::any_io_executor exec;

    std::mutex mutex;
    bool stopping = false;
    std::unordered_map<Connection*, std::weak_ptr<Connection>> connections;
    std::function<void()> close_acceptor;
    std::atomic<std::size_t> body_bytes{0};  // charged by the requests' BodyCharge

    Impl(Router r, ServerOptions o) : router(std::move(r)), options(o) {}

    bool charge_body(std::size_t n) {
        std::size_t held = body_bytes.load(std::memory_order_relaxed);
        do {
            if (n > options.max_buffered_body_bytes - std::min(held, options.max_buffered_body_bytes)) return false;
        } while (!body_bytes.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
        return true;
    }
    void release_body(std::size_t n) { body_bytes.fetch_sub(n, std::memory_order_relaxed); }

    awaitable<Response> dispatch(Request request) {
        bool failed = false;
        try {
            co_return co_await router.handle(std::move(request));
        } catch (const std::exception& e) {
            quelm_common::log::error(kTarget, "Request handler failed: {}", e.what());
            failed = true;
        } catch (...) {
            failed = true;
        }
        (void)failed;
        co_return Response::empty(500);
    }

    void add(const std::shared_ptr<Connection>& c) {
        bool stop_now;
        {
            std::lock_guard lock(mutex);
            connections.emplace(c.get(), c);
            stop_now = stopping;
        }
        if (stop_now) c->shutdown();
    }

    void remove(Connection* c) {
        std::lock_guard lock(mutex);
        connections.erase(c);
    }

    std::size_t open_connections() {
        std::lock_guard lock(mutex);
        return connections.size();
    }

    std::vector<std::shared_ptr<Connection>> snapshot() {
        std::vector<std::shared_ptr<Connection>> out;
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

namespace {

using ImplPtr = std::shared_ptr<Server::Impl>;

// The share of the server's body bound that one request holds; given back when it ends.
class BodyCharge {
public:
    explicit BodyCharge(Server::Impl& server) : server_(&server) {}
    BodyCharge(BodyCharge&& other) noexcept
        : server_(other.server_), bytes_(std::exchange(other.bytes_, 0)) {}
    BodyCharge& operator=(BodyCharge&&) = delete;
    ~BodyCharge() { reset(); }

    std::size_t bytes() const { return bytes_; }
    // Raises the charge to `total` bytes; false (and nothing charged) past the bound.
    bool cover(std::size_t total) {
        if (total <= bytes_) return true;
        if (!server_->charge_body(total - bytes_)) return false;
        bytes_ = total;
        return true;
    }
    void reset() {
        if (bytes_ > 0) server_->release_body(std::exchange(bytes_, 0));
    }

private:
    Server::Impl* server_;
    std::size_t bytes_ = 0;
};

template <typename Socket>
class Http2Connection;

// One read into `space` of a non-blocking socket: straight away while the last read filled all
// its room (`more_may_wait`), otherwise once the socket reports data, so that a connection
// waiting for its peer costs no failed read.
template <typename Socket>
awaitable<std::tuple<boost::system::error_code, std::size_t>> read_when_ready(Socket& socket,
                                                                            asio::mutable_buffer space,
                                                                            bool& more_may_wait) {
    while (true) {
        if (!more_may_wait) {
            auto [ec] = co_await socket.async_wait(Socket::wait_read, tuple_awaitable);
            if (ec) co_return std::tuple{ec, std::size_t{0}};
        }
        boost::system::error_code ec;
        const std::size_t n = socket.read_some(space, ec);
        more_may_wait = !ec && n == space.size();
        if (ec != asio::error::would_block && ec != asio::error::try_again) co_return std::tuple{ec, n};
    }
}

// ---------------------------------------------------------------------------------------
// HTTP/1.1

// Parses one request straight into a Request: the target, the head fields and the body. The
// parser's body limit refuses a longer body; `max_body` bounds what is reserved for it ahead.
class RequestParser final : public bhttp::basic_parser<true> {
public:
    RequestParser(Request& request, std::size_t max_body, BodyCharge& charge)
        : request_(request), max_body_(max_body), charge_(charge) {}

    bhttp::verb method() const { return method_; }
    unsigned version() const { return version_; }
    bool expects_continue() const { return expects_continue_; }
    // The body did not fit in the server's bound (the parse ended with an error then).
    bool out_of_room() const { return out_of_room_; }

private:
    void on_request_impl(bhttp::verb method, beast::string_view method_text, beast::string_view target,
                         int version, beast::error_code&) override {
        method_ = method;
        version_ = static_cast<unsigned>(version);
        request_.method.assign(method_text.data(), method_text.size());
        request_.target.assign(target.data(), target.size());
        request_.version = version == 10 ? "HTTP/1.0" : "HTTP/1.1";
    }

    void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}

    void on_field_impl(bhttp::field name, beast::string_view name_text, beast::string_view value,
                       beast::error_code&) override {
        if (name == bhttp::field::expect && beast::iequals(value, "100-continue")) expects_continue_ = true;
        if (name == bhttp::field::transfer_encoding) {
            // The codings of all the fields form one list; only its last one counts here.
            has_transfer_encoding_ = true;
            const bhttp::token_list codings{value};
            if (codings.begin() != codings.end()) {
                beast::string_view last;
                for (const auto coding : codings) last = coding;
                final_chunked_ = beast::iequals(last, "chunked");
            } else {
                final_chunked_ = false;
            }
        }
        request_.headers.add(std::string_view(name_text.data(), name_text.size()),
                             std::string(value.data(), value.size()));
    }

    // A transfer coding makes the body's length unknowable unless chunked comes last, and
    // HTTP/1.0 has no transfer codings: either way the message cannot be framed.
    // A declared length is charged whole with the head, before any of the body is read.
    void on_header_impl(beast::error_code& ec) override {
        if (has_transfer_encoding_ && (version_ == 10 || !final_chunked_)) {
            ec = bhttp::error::bad_transfer_encoding;
            return;
        }
        if (const auto length = content_length(); length && *length > 0)
            cover(static_cast<std::size_t>(std::min<std::uint64_t>(*length, max_body_)), ec);
    }

    void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {
        request_.body.reserve(charge_.bytes());
    }

    std::size_t on_body_impl(beast::string_view body, beast::error_code& ec) override { return append(body, ec); }

    void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}

    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code& ec) override {
        return append(body, ec);
    }

    std::size_t append(beast::string_view body, beast::error_code& ec) {
        if (!cover(request_.body.size() + body.size(), ec)) return 0;
        request_.body.append(body.data(), body.size());
        return body.size();
    }

    bool cover(std::size_t total, beast::error_code& ec) {
        if (charge_.cover(total)) return true;
        out_of_room_ = true;
        ec = asio::error::no_buffer_space;
        return false;
    }

    void on_finish_impl(beast::error_code&) override {}

    Request& request_;
    std::size_t max_body_;
    BodyCharge& charge_;
    bool out_of_room_ = false;
    bhttp::verb method_ = bhttp::verb::unknown;
    unsigned version_ = 11;
    bool expects_continue_ = false;
    bool has_transfer_encoding_ = false;
    bool final_chunked_ = false;
};

// The connection's coroutine runs on the shared executor without a strand: it alone uses the
// socket object. The stop, the cut-off and the head timer come from other threads; they only
// shut the descriptor down under `mutex_` (while it is still ours), which ends whatever the
// coroutine waits for, and the coroutine then closes the socket itself.
template <typename Socket>
class Http1Connection : public Connection, public std::enable_shared_from_this<Http1Connection<Socket>> {
public:
    Http1Connection(Socket socket, ImplPtr server)
        : socket_(std::move(socket)), fd_(socket_.native_handle()), server_(std::move(server)),
          timer_(socket_.get_executor()) {}

    void shutdown() override {
        closing_ = true;
        std::lock_guard lock(mutex_);
        if (idle_) cut();
    }

    // Cuts the connection off; a handler still running finishes unseen.
    void force_close() override {
        {
            std::lock_guard lock(mutex_);
            cut();
        }
        server_->remove(this);
    }

    awaitable<void> run() {
        auto self = this->shared_from_this();
        bool h2 = false;
        boost::system::error_code ec;
        socket_.non_blocking(true, ec);  // reads and writes are tried straight on the socket
        buffer_.reserve(4096);
        try {
            if (!ec) {
                h2 = co_await detect_http2();
                if (!h2) co_await serve_requests();
            }
        } catch (const std::exception& e) {
            quelm_common::log::debug(kTarget, "HTTP/1 connection ended: {}", e.what());
        }
        if (h2 && socket_.is_open() && !cut_) {
            release();  // from here on the HTTP/2 connection owns the socket
            auto c = std::make_shared<Http2Connection<Socket>>(std::move(socket_), std::move(buffer_), server_);
            server_->add(c);
            server_->remove(this);
            co_await asio::co_spawn(c->executor(), c->run(), use_awaitable);
            co_return;
        }
        close();
        server_->remove(this);
    }

private:
    // Under `mutex_`: ends the connection from any thread, once the descriptor is still ours.
    void cut() {
        if (!owned_) return;
        cut_ = true;
        ::shutdown(fd_, SHUT_RDWR);
    }

    // The other threads leave the descriptor and the timer alone from here on.
    void release() {
        std::lock_guard lock(mutex_);
        owned_ = false;
        timer_.cancel();
    }

    // Waiting for a new request with nothing of it received: a stop closes the connection at
    // once then. False when the stop came first.
    bool begin_idle_wait() {
        idle_ = buffer_.size() == 0;
        return !(idle_ && closing_);
    }

    void close() {
        boost::system::error_code ignored;
        release();
        if (socket_.is_open()) {
            socket_.shutdown(asio::socket_base::shutdown_both, ignored);
            socket_.close(ignored);
        }
    }

    awaitable<void> write_raw(std::string_view text) {
        co_await asio::async_write(socket_, asio::buffer(text.data(), text.size()), tuple_awaitable);
    }

    awaitable<void> write_status_and_close(int status) {
        bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), 11};
        res.set(bhttp::field::date, http_date());
        res.keep_alive(false);
        res.content_length(0);
        co_await bhttp::async_write(socket_, res, tuple_awaitable);
    }

    // Reads the first bytes of the connection: the HTTP/2 connection preface means the
    // client speaks HTTP/2 with prior knowledge, anything else is HTTP/1.
    awaitable<bool> detect_http2() {
        reading_request_ = true;
        arm_request_timer();
        if (!begin_idle_wait()) {
            close();
            co_return false;
        }
        while (true) {
            std::string_view seen(static_cast<const char*>(buffer_.data().data()), buffer_.size());
            if (!seen.empty() && kH2Preface.substr(0, std::min(seen.size(), kH2Preface.size())) !=
                                     seen.substr(0, std::min(seen.size(), kH2Preface.size())))
                co_return false;
            if (seen.size() >= kH2Preface.size()) {
                reading_request_ = false;
                co_return true;
            }
            const bool first_bytes = buffer_.size() == 0;
            auto ec = co_await read_more();
            if (first_bytes) restart_deadline_on_arrival();
            idle_ = false;
            if (ec) {
                close();
                co_return false;
            }
        }
    }

    // Answers a request that could not be read, where an answer is due: past the request
    // deadline 408, for a body past the server's bound 503, for a head too large 431, for
    // faulty framing 400. A connection the peer ended gets none.
    awaitable<void> refuse(const RequestParser& parser, boost::system::error_code ec) {
        if (timed_out_) {
            if (parser.got_some()) write_now(408);
            co_return;
        }
        if (parser.out_of_room()) {
            co_await write_status_and_close(503);
        } else if (ec == bhttp::error::header_limit) {
            co_await write_status_and_close(431);
        } else if (ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() &&
                   ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
            co_await write_status_and_close(400);
        }
    }

    // An answer that the socket takes at once, or none: the peer may read nothing.
    void write_now(int status) {
        serialize_head(Response::empty(status), 11, false, head_);
        boost::system::error_code ignored;
        socket_.write_some(asio::buffer(head_), ignored);
    }

    awaitable<void> serve_requests() {
        const ServerOptions& opts = server_->options;
        bool first = true;  // its time runs from its first byte, seen by detect_http2
        while (!closing_ && socket_.is_open()) {
            Request request;
            BodyCharge charge(*server_);
            RequestParser parser(request, opts.max_body_bytes, charge);
            parser.header_limit(static_cast<std::uint32_t>(opts.max_head_bytes));
            parser.body_limit(opts.max_body_bytes);

            // From here until the request is whole, the request deadline runs; a refusal is
            // written under it too, so that a peer that reads nothing cannot hold it.
            reading_request_ = true;
            if (!begin_idle_wait()) break;
            if (!std::exchange(first, false)) arm_request_timer();
            auto ec = co_await read_message(parser, false);
            idle_ = false;

            bool too_large = false;
            if (ec == bhttp::error::body_limit) {
                too_large = true;
            } else if (ec) {
                co_await refuse(parser, ec);
                co_return;
            }

            if (!too_large && !parser.is_done()) {
                if (parser.expects_continue()) co_await write_raw("HTTP/1.1 100 Continue\r\n\r\n");
                auto ec2 = co_await read_message(parser, true);
                if (ec2 == bhttp::error::body_limit) {
                    too_large = true;
                } else if (ec2) {
                    co_await refuse(parser, ec2);
                    co_return;
                }
            }
            reading_request_ = false;
            if (too_large) {
                request.body_too_large = true;
                std::string().swap(request.body);
                charge.reset();
            }
            const bool is_head = parser.method() == bhttp::verb::head;
            const bool keep_alive = !too_large && parser.keep_alive();  // known only for a complete head
            const unsigned version = parser.version();
            std::shared_ptr<Upgrade> upgrade;
            if (version == 11 && request.headers.contains("upgrade")) {
                upgrade = std::make_shared<Upgrade>();
                request.upgrade = upgrade;
            }

            Response response = co_await server_->dispatch(std::move(request));
            charge.reset();
            if (cut_) {
                if (upgrade) upgrade->fail("connection closed");
                co_return;
            }
            if (response.status == 101) {
                co_await switch_protocols(response, upgrade);
                co_return;
            }
            if (upgrade) upgrade->fail("the request was answered without switching protocols");

            const bool keep = keep_alive && !closing_;
            serialize_head(response, version, keep, head_);
            const std::string_view body = has_body(response.status) && !is_head ? std::string_view(response.body)
                                                                                 : std::string_view();
            if (!co_await write_all(head_, body) || !keep) co_return;
        }
    }

    // Writes the 101 answer and hands the connection with the bytes read past the head to the
    // upgrade's waiter; the server has no part in it from here on. Without a pending upgrade
    // the connection closes after the answer.
    awaitable<void> switch_protocols(const Response& response, const std::shared_ptr<Upgrade>& upgrade) {
        serialize_head(response, 11, true, head_);
        if (!co_await write_all(head_, {})) {
            if (upgrade) upgrade->fail("failed to write the switching answer");
            co_return;
        }
        if (!upgrade) co_return;
        release();
        boost::system::error_code ignored;
        socket_.non_blocking(false, ignored);
        std::string rest(static_cast<const char*>(buffer_.data().data()), buffer_.size());
        buffer_.clear();
        upgrade->complete(UpgradedStream{std::move(socket_), std::move(rest)});
    }

    // Reads what the socket has into the buffer.
    awaitable<boost::system::error_code> read_more() {
        const std::size_t room = std::clamp<std::size_t>(buffer_.capacity() - buffer_.size(), 512, 65536);
        auto [ec, n] = co_await read_when_ready(socket_, buffer_.prepare(room), more_may_wait_);
        buffer_.commit(n);
        co_return ec;
    }

    // Feeds the parser from the buffer, reading from the socket whenever it needs more, until it
    // has the head (or, with `whole`, the whole message). The errors are those of Beast's reads.
    awaitable<boost::system::error_code> read_message(RequestParser& parser, bool whole) {
        parser.eager(whole);
        while (!(whole ? parser.is_done() : parser.is_header_done())) {
            boost::system::error_code ec;
            if (buffer_.size() > 0) {
                const std::size_t used = parser.put(buffer_.data(), ec);
                buffer_.consume(used);
                if (ec && ec != bhttp::error::need_more) co_return ec;
                if (!ec && used > 0) continue;
            }
            const bool first_bytes = buffer_.size() == 0 && !parser.got_some();
            auto read_ec = co_await read_more();
            if (first_bytes) restart_deadline_on_arrival();
            if (read_ec == asio::error::eof) {
                if (!parser.got_some()) co_return bhttp::error::end_of_stream;
                parser.put_eof(ec);
                co_return ec;
            }
            if (read_ec) co_return read_ec;
        }
        co_return boost::system::error_code{};
    }

    // The request deadline is a plain time stamp per request, set when the wait for it starts
    // and again at its first byte; the one timer of the connection wakes when the earliest
    // possible deadline passes and acts only if the request is still being read past its
    // deadline; it re-arms itself until the connection is closed, so only the first request
    // arms it. Past the deadline the reading side is shut down, which ends the read and lets
    // the coroutine answer 408 and close; a connection still open a moment later (its peer
    // reads nothing) is cut off.
    void arm_request_timer() {
        request_deadline_ = std::chrono::steady_clock::now() + server_->options.head_timeout;
        if (timer_armed_) return;
        std::lock_guard lock(mutex_);
        if (!timer_armed_ && owned_) schedule_timer(request_deadline_);
    }

    // After a read into an empty buffer: the request's first bytes start its time.
    void restart_deadline_on_arrival() {
        if (buffer_.size() > 0) request_deadline_ = std::chrono::steady_clock::now() + server_->options.head_timeout;
    }

    // Under `mutex_`.
    void schedule_timer(std::chrono::steady_clock::time_point at) {
        timer_armed_ = true;
        timer_.expires_at(at);
        timer_.async_wait([weak = this->weak_from_this()](boost::system::error_code ec) {
            auto self = weak.lock();
            if (!self) return;
            std::lock_guard lock(self->mutex_);
            self->timer_armed_ = false;
            if (ec || !self->owned_) return;
            const auto now = std::chrono::steady_clock::now();
            const auto timeout = self->server_->options.head_timeout;
            if (self->timed_out_) {
                // A request that became whole just in time is answered; the connection ends
                // after it, its reading side being shut.
                if (self->reading_request_) self->cut();
                return;
            }
            const auto deadline = self->request_deadline_.load();
            if (self->reading_request_ && now >= deadline) {
                self->timed_out_ = true;
                ::shutdown(self->fd_, SHUT_RD);
                self->schedule_timer(now + std::min<std::chrono::steady_clock::duration>(timeout, kAnswerGrace));
                return;
            }
            self->schedule_timer(self->reading_request_ ? deadline : now + timeout);
        });
    }

    // Writes the head and then the body whole, gathered in one call: first straight into the
    // socket, which takes a small answer at once without a round through the scheduler, then
    // asynchronously for whatever is left.
    awaitable<bool> write_all(std::string_view head, std::string_view body) {
        const std::array<asio::const_buffer, 2> parts{asio::buffer(head.data(), head.size()),
                                                      asio::buffer(body.data(), body.size())};
        boost::system::error_code ec;
        std::size_t written = socket_.write_some(parts, ec);
        if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return false;
        if (written == head.size() + body.size()) co_return true;
        boost::system::error_code wec;
        if (written < head.size()) {
            std::tie(wec, std::ignore) = co_await asio::async_write(
                socket_, std::array{asio::buffer(head.data() + written, head.size() - written), parts[1]},
                tuple_awaitable);
        } else {
            written -= head.size();
            std::tie(wec, std::ignore) = co_await asio::async_write(
                socket_, asio::buffer(body.data() + written, body.size() - written), tuple_awaitable);
        }
        co_return !wec;
    }

    // The status line and the headers into `out` (a buffer kept for the connection's answers);
    // the body is sent from the response itself.
    static void serialize_head(const Response& response, unsigned version, bool keep_alive, std::string& out) {
        out.clear();
        out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
        out += std::to_string(response.status);
        out += ' ';
        out += reason_phrase(response.status);
        out += "\r\n";
        // A switching answer names its new protocol in its own "connection" header.
        const bool switching = response.status == 101;
        bool has_date = false;
        for (const auto& h : response.headers) {
            // A line break in a header would split the answer: such a header is not sent.
            if (h.name.find_first_of("\r\n:") != std::string::npos || h.value.find_first_of("\r\n") != std::string::npos)
                continue;
            if (h.name == "content-length" || (h.name == "connection" && !switching) || h.name == "transfer-encoding")
                continue;
            has_date |= h.name == "date";
            out += h.name;
            out += ": ";
            out += h.value;
            out += "\r\n";
        }
        if (!has_date) {
            out += "date: ";
            out += http_date();
            out += "\r\n";
        }
        const bool body = has_body(response.status);
        if (body) {
            out += "content-length: ";
            out += std::to_string(response.body.size());
            out += "\r\n";
        }
        if (!switching && !keep_alive)
            out += "connection: close\r\n";
        else if (!switching && version == 10)
            out += "connection: keep-alive\r\n";
        out += "\r\n";
    }

    Socket socket_;
    const int fd_;
    beast::flat_buffer buffer_;
    std::string head_;
    bool more_may_wait_ = true;
    ImplPtr server_;
    std::mutex mutex_;             // the timer, `owned_` and shutting the descriptor down
    asio::steady_timer timer_;     // under `mutex_`
    bool owned_ = true;            // under `mutex_`: the descriptor is open and ours
    std::atomic<bool> timer_armed_{false};
    std::atomic<std::chrono::steady_clock::time_point> request_deadline_{};
    std::atomic<bool> reading_request_{false};  // from the wait for a request until it is whole
    std::atomic<bool> timed_out_{false};        // the deadline passed while the request was read
    std::atomic<bool> idle_{false};
    std::atomic<bool> closing_{false};
    std::atomic<bool> cut_{false};
};

// ---------------------------------------------------------------------------------------
// HTTP/2 (cleartext, prior knowledge)

template <typename Socket>
class Http2Connection : public Connection, public std::enable_shared_from_this<Http2Connection<Socket>> {
public:
    Http2Connection(Socket socket, beast::flat_buffer buffer, ImplPtr server)
        : socket_(std::move(socket)), initial_(std::move(buffer)), server_(std::move(server)),
          strand_(asio::make_strand(server_->exec)), timer_(strand_) {}

    ~Http2Connection() override {
        if (session_) nghttp2_session_del(session_);
    }

    void shutdown() override {
        asio::post(strand_, [self = this->shared_from_this()] {
            if (self->closed_ || self->shutting_down_) return;
            self->shutting_down_ = true;
            nghttp2_submit_goaway(self->session_, NGHTTP2_FLAG_NONE,
                                  nghttp2_session_get_last_proc_stream_id(self->session_), NGHTTP2_NO_ERROR,
                                  nullptr, 0);
            self->flush();
        });
    }

    // Cuts the connection off; a handler still running finishes unseen.
    void force_close() override {
        asio::post(strand_, [self = this->shared_from_this()] {
            self->close();
            self->server_->remove(self.get());
        });
    }

    // Where `run` and everything of the connection runs.
    const asio::any_io_executor& executor() const { return strand_; }

    awaitable<void> run() {
        boost::system::error_code ec;
        socket_.non_blocking(true, ec);
        if (ec || !start_session()) {
            close();
            server_->remove(this);
            co_return;
        }
        last_done_ = std::chrono::steady_clock::now();
        schedule_timer(last_done_ + server_->options.head_timeout);
        flush();
        try {
            co_await reader();
        } catch (const std::exception& e) {
            quelm_common::log::debug(kTarget, "HTTP/2 connection ended: {}", e.what());
        }
        close();
        server_->remove(this);
    }

private:
    struct Stream {
        Stream(Server::Impl& server, std::chrono::steady_clock::time_point until)
            : charge(server), deadline(until) {}
        Request request;
        BodyCharge charge;  // the body's share of the server's bound, until the handler ends
        std::chrono::steady_clock::time_point deadline;  // for the request to be whole
        std::size_t head_bytes = 0;
        bool head_too_large = false;
        bool started = false;  // whole and handed to its handler
        bool reset = false;    // refused or timed out: nothing more of it is read or answered
        bool is_head = false;
        Body out;
        std::size_t offset = 0;
    };

    // The one timer of the connection wakes at the earliest deadline: a stream whose request
    // is not whole by its deadline is reset, and a connection without a request in progress
    // that has completed none for the head time-out is sent GOAWAY and closed, cut off a
    // moment later if its peer does not take that.
    void schedule_timer(std::chrono::steady_clock::time_point at) {
        timer_.expires_at(at);
        timer_.async_wait(asio::bind_executor(strand_, [weak = this->weak_from_this()](boost::system::error_code ec) {
            auto self = weak.lock();
            if (ec || !self || self->closed_) return;
            self->on_timer();
        }));
    }

    void on_timer() {
        const auto now = std::chrono::steady_clock::now();
        const auto timeout = server_->options.head_timeout;
        if (idle_closing_) {
            close();
            return;
        }
        auto next = last_done_ + timeout;
        bool in_progress = false;
        for (auto& [id, s] : streams_) {
            if (s.reset) continue;
            if (!s.started && now >= s.deadline) {
                reset_stream(id, s, NGHTTP2_CANCEL);
                continue;
            }
            in_progress = true;
            if (!s.started) next = std::min(next, s.deadline);
        }
        if (!in_progress && now >= last_done_ + timeout) {
            idle_closing_ = true;
            if (!shutting_down_) {
                shutting_down_ = true;
                nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                                      NGHTTP2_NO_ERROR, nullptr, 0);
            }
            next = now + std::min<std::chrono::steady_clock::duration>(timeout, kAnswerGrace);
        } else if (in_progress && next <= now) {
            next = now + timeout;  // only started requests: a completion moves the idle time on
        }
        schedule_timer(next);
        if (!reading_) flush();
    }

    void reset_stream(std::int32_t id, Stream& s, std::uint32_t error) {
        s.reset = true;
        std::string().swap(s.request.body);
        s.charge.reset();
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, error);
    }

    bool start_session() {
        nghttp2_session_callbacks* cbs = nullptr;
        if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
        nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &on_begin_headers);
        nghttp2_session_callbacks_set_on_header_callback(cbs, &on_header);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &on_data_chunk);
        nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &on_frame_recv);
        nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &on_stream_close);
        int rv = nghttp2_session_server_new(&session_, cbs, this);
        nghttp2_session_callbacks_del(cbs);
        if (rv != 0) return false;
        nghttp2_settings_entry settings[] = {
            {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 200},
            {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(server_->options.max_head_bytes)},
        };
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 2);
        return true;
    }

    void close() {
        if (closed_) return;
        closed_ = true;
        timer_.cancel();
        boost::system::error_code ignored;
        socket_.shutdown(asio::socket_base::shutdown_both, ignored);
        socket_.close(ignored);
    }

    // Sends what the session has to send: straight into the socket while it takes it, the rest
    // asynchronously, one write at a time. With nothing left to send, a finished session (or a
    // stopping one without requests in flight) closes the connection.
    void flush() {
        while (!closed_ && !writing_) {
            out_.clear();
            while (out_.size() < kWriteBatch) {
                const std::uint8_t* data = nullptr;
                auto n = nghttp2_session_mem_send(session_, &data);
                if (n < 0) {
                    close();
                    return;
                }
                if (n == 0) break;
                out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
            }
            if (out_.empty()) {
                const bool finished = !nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_);
                if (finished || (shutting_down_ && in_flight_ == 0)) close();
                return;
            }
            boost::system::error_code ec;
            std::size_t written = socket_.write_some(asio::buffer(out_), ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) {
                written = 0;
            } else if (ec) {
                close();
                return;
            }
            if (written == out_.size()) continue;
            writing_ = true;
            asio::async_write(socket_, asio::buffer(out_.data() + written, out_.size() - written),
                              asio::bind_executor(strand_, [self = this->shared_from_this()](
                                                               boost::system::error_code wec, std::size_t) {
                                  self->writing_ = false;
                                  if (wec)
                                      self->close();
                                  else
                                      self->flush();
                              }));
        }
    }

    awaitable<void> reader() {
        if (!feed(static_cast<const std::uint8_t*>(initial_.data().data()), initial_.size())) co_return;
        initial_.clear();
        std::array<std::uint8_t, 16384> buf;
        bool more_may_wait = false;
        while (!closed_) {
            auto [ec, n] = co_await read_when_ready(socket_, asio::buffer(buf), more_may_wait);
            if (ec) co_return;
            if (!feed(buf.data(), n)) co_return;
        }
    }

    bool feed(const std::uint8_t* data, std::size_t n) {
        if (n == 0) return true;
        reading_ = true;
        auto rv = nghttp2_session_mem_recv(session_, data, n);
        reading_ = false;
        flush();
        return rv >= 0;
    }

    static Http2Connection* self_of(void* user) { return static_cast<Http2Connection*>(user); }

    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
        auto* self = self_of(user);
        const auto deadline = std::chrono::steady_clock::now() + self->server_->options.head_timeout;
        auto [it, added] = self->streams_.try_emplace(frame->hd.stream_id, *self->server_, deadline);
        it->second.request.version = "HTTP/2.0";
        return 0;
    }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                         const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
        auto* self = self_of(user);
        auto it = self->streams_.find(frame->hd.stream_id);
        if (it == self->streams_.end()) return 0;
        Stream& s = it->second;
        s.head_bytes += namelen + valuelen + 32;
        if (s.head_bytes > self->server_->options.max_head_bytes) {
            s.head_too_large = true;
            return 0;
        }
        std::string_view n(reinterpret_cast<const char*>(name), namelen);
        std::string v(reinterpret_cast<const char*>(value), valuelen);
        if (n == ":method")
            s.request.method = std::move(v);
        else if (n == ":path")
            s.request.target = std::move(v);
        else if (!n.empty() && n.front() != ':')
            s.request.headers.add(n, std::move(v));
        return 0;
    }

    static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                             std::size_t len, void* user) {
        auto* self = self_of(user);
        auto it = self->streams_.find(stream_id);
        if (it == self->streams_.end()) return 0;
        Stream& s = it->second;
        if (s.request.body_too_large || s.reset) return 0;
        if (s.request.body.size() + len > self->server_->options.max_body_bytes) {
            s.request.body_too_large = true;
            std::string().swap(s.request.body);
            s.charge.reset();
            return 0;
        }
        if (!s.charge.cover(s.request.body.size() + len)) {
            self->reset_stream(stream_id, s, NGHTTP2_REFUSED_STREAM);
            return 0;
        }
        s.request.body.append(reinterpret_cast<const char*>(data), len);
        return 0;
    }

    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
            (frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
            self_of(user)->start_request(frame->hd.stream_id);
        return 0;
    }

    static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user) {
        auto* self = self_of(user);
        auto it = self->streams_.find(stream_id);
        if (it == self->streams_.end()) return 0;
        if (it->second.started) self->last_done_ = std::chrono::steady_clock::now();
        self->streams_.erase(it);
        return 0;
    }

    void start_request(std::int32_t id) {
        auto it = streams_.find(id);
        if (it == streams_.end()) return;
        Stream& s = it->second;
        if (s.reset) return;
        s.started = true;
        if (s.head_too_large) {
            submit(id, Response::empty(431));
            return;
        }
        s.is_head = s.request.method == "HEAD";
        ++in_flight_;
        // The handler runs on the connection's strand and starts at once: one that answers without
        // waiting submits its answer while the session is still reading, and the answer leaves
        // with the others of the same round.
        asio::co_spawn(
            strand_,
            [self = this->shared_from_this(), id, request = std::move(s.request),
             charge = std::move(s.charge)]() mutable -> awaitable<void> {
                Response response = co_await self->server_->dispatch(std::move(request));
                charge.reset();
                --self->in_flight_;
                if (!self->closed_) self->submit(id, std::move(response));
                if (!self->reading_) self->flush();
            },
            asio::detached);
    }

    static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source* source, void*) {
        auto* s = static_cast<Stream*>(source->ptr);
        std::size_t n = std::min(length, s->out.size() - s->offset);
        std::memcpy(buf, s->out.data() + s->offset, n);
        s->offset += n;
        if (s->offset == s->out.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
    }

    void submit(std::int32_t id, Response response) {
        auto it = streams_.find(id);
        if (it == streams_.end()) return;
        Stream& s = it->second;
        if (response.status / 100 == 1) {
            // No protocol switch on HTTP/2: the client is told to use HTTP/1.1 for it.
            nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_HTTP_1_1_REQUIRED);
            return;
        }
        std::string status = std::to_string(response.status);
        std::string length = std::to_string(response.body.size());
        std::vector<nghttp2_nv> nva;
        nva.reserve(response.headers.size() + 3);
        auto push = [&](const std::string& name, const std::string& value, bool sensitive) {
            nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                                     reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                                     value.size(),
                                     static_cast<std::uint8_t>(sensitive ? NGHTTP2_NV_FLAG_NO_INDEX : NGHTTP2_NV_FLAG_NONE)});
        };
        static const std::string kStatus = ":status", kLength = "content-length", kDate = "date";
        push(kStatus, status, false);
        for (const auto& h : response.headers) {
            if (h.name == "connection" || h.name == "keep-alive" || h.name == "transfer-encoding" ||
                h.name == "content-length")
                continue;
            push(h.name, h.value, h.sensitive);
        }
        const bool body = has_body(response.status);
        if (body) push(kLength, length, false);
        std::string date = http_date();
        if (!response.headers.contains("date")) push(kDate, date, false);
        if (!body || s.is_head || response.body.empty()) {
            nghttp2_submit_response(session_, id, nva.data(), nva.size(), nullptr);
        } else {
            s.out = std::move(response.body);
            s.offset = 0;
            nghttp2_data_provider provider{};
            provider.source.ptr = &s;
            provider.read_callback = &read_body;
            nghttp2_submit_response(session_, id, nva.data(), nva.size(), &provider);
        }
    }

    Socket socket_;
    beast::flat_buffer initial_;
    ImplPtr server_;
    asio::any_io_executor strand_;
    static constexpr std::size_t kWriteBatch = 64 * 1024;
    std::string out_;  // the bytes being written
    bool writing_ = false;
    bool reading_ = false;  // inside nghttp2_session_mem_recv, which the session's sending must not enter
    nghttp2_session* session_ = nullptr;
    std::map<std::int32_t, Stream> streams_;
    int in_flight_ = 0;
    bool closed_ = false;
    bool shutting_down_ = false;
    asio::steady_timer timer_;
    std::chrono::steady_clock::time_point last_done_;  // the connection's start or its last completed request
    bool idle_closing_ = false;                        // GOAWAY sent for want of requests
};

template <typename Socket>
awaitable<void> start_connection(Socket socket, ImplPtr server) {
    auto c = std::make_shared<Http1Connection<Socket>>(std::move(socket), server);
    server->add(c);
    co_await c->run();
}

}  // namespace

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
        auto exec = socket.get_executor();
        asio::co_spawn(exec, start_connection(std::move(socket), server), asio::detached);
    }
}

template <typename Protocol>
awaitable<boost::system::error_code> run_acceptor(ImplPtr server, Protocol protocol, int fd) {
    auto strand = asio::any_io_executor(asio::make_strand(server->exec));
    asio::basic_socket_acceptor<Protocol> acceptor(strand);
    boost::system::error_code ec;
    acceptor.assign(protocol, fd, ec);
    if (ec) {
        ::close(fd);
        co_return ec;
    }
    {
        std::lock_guard lock(server->mutex);
        server->close_acceptor = [&acceptor, strand] {
            asio::post(strand, [&acceptor] {
                boost::system::error_code ignored;
                acceptor.close(ignored);
            });
        };
        if (server->stopping) co_return boost::system::error_code{};
    }
    auto result = co_await asio::co_spawn(strand, accept_loop(server, acceptor), use_awaitable);
    {
        std::lock_guard lock(server->mutex);
        server->close_acceptor = nullptr;
    }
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
