// HTTP/1.1: one request after the other on a connection, each read whole before its handler runs.
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

#include <array>

#include "body_charge.hpp"
#include "server_impl.hpp"
#include "upgrade_state.hpp"

namespace quelm_server::detail {

namespace {

namespace bhttp = boost::beast::http;
constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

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
            server_->remove(this);
            co_await serve_http2(std::move(socket_), std::move(buffer_), server_);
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

template <typename Socket>
awaitable<void> start_connection(Socket socket, ImplPtr server) {
    auto c = std::make_shared<Http1Connection<Socket>>(std::move(socket), server);
    server->add(c);
    co_await c->run();
}

}  // namespace

awaitable<void> serve_http1(asio::ip::tcp::socket socket, ImplPtr server) {
    return start_connection(std::move(socket), std::move(server));
}

awaitable<void> serve_http1(asio::local::stream_protocol::socket socket, ImplPtr server) {
    return start_connection(std::move(socket), std::move(server));
}

}  // namespace quelm_server::detail
