// HTTP/1.1: one request after the other on a connection; a request is handed to its route on
// its head, and its body is read when the route's handler is about to run.
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

#include <array>

#include "http1_parser.hpp"
#include "server_impl.hpp"
#include "upgrade_state.hpp"

namespace quelm_server::detail {

namespace {

constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// The connection's coroutine runs on the shared executor without a strand: it alone uses the
// socket object. The stop, the cut-off and the head timer come from other threads; they only
// shut the descriptor down under `mutex_` (while it is still ours), which ends whatever the
// coroutine waits for, and the coroutine then closes the socket itself.

template <typename Socket>
class Http1Connection : public Connection, public std::enable_shared_from_this<Http1Connection<Socket>> {
public:
    Http1Connection(Socket socket, ImplPtr server)
        : socket_(std::move(socket)), fd_(socket_.native_handle()), server_(std::move(server)),
          account_(server_->account, server_->options.max_connection_held_bytes), buffer_charge_(account_),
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
            buffer_charge_.reset();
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

    awaitable<bool> write_status_and_close(int status) {
        serialize_head(Response::empty(status), 11, false, head_);
        co_return co_await write_all(head_, {});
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
                if (out_of_room_) write_now(503);
                close();
                co_return false;
            }
        }
    }

    // Answers a request that could not be read, where an answer is due: past the request
    // deadline 408, past the bound of what is held 503, for a head too large 431, for a
    // transfer coding not implemented 501, for faulty framing 400. A connection the peer ended
    // gets none.
    static int refusal_status(const RequestParser& parser, boost::system::error_code ec, bool out_of_room) {
        if (out_of_room || parser.out_of_room()) return 503;
        if (ec == bhttp::error::header_limit) return 431;
        if (parser.unknown_coding()) return 501;
        if (ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() &&
            ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message)
            return 400;
        return 0;
    }

    awaitable<void> refuse(const RequestParser& parser, boost::system::error_code ec) {
        if (timed_out_) {
            if (parser.got_some()) write_now(408);
            co_return;
        }
        if (const int status = refusal_status(parser, ec, out_of_room_)) co_await write_status_and_close(status);
    }

    // An answer that the socket takes at once, or none: the peer may read nothing.
    void write_now(int status) {
        serialize_head(Response::empty(status), 11, false, head_);
        boost::system::error_code ignored;
        socket_.write_some(asio::buffer(head_), ignored);
    }

    // The body of a request that its layers have passed on to its handler: read on the
    // connection's own coroutine, which waits for the layers meanwhile.
    class PendingHttp1Body final : public PendingBody {
    public:
        PendingHttp1Body(Http1Connection& connection, RequestParser& parser)
            : connection_(&connection), parser_(&parser) {}

        awaitable<std::optional<int>> read(Request& request) override {
            if (!connection_ || std::exchange(started_, true)) co_return 500;
            co_return co_await connection_->read_body(*parser_, request, *this);
        }
        // After the layers' answer: nothing is read from here on.
        void expire() { connection_ = nullptr; }
        bool started() const { return started_; }

        boost::system::error_code error;  // why the body could not be read
        bool failed = false;

    private:
        Http1Connection* connection_;
        RequestParser* parser_;
        bool started_ = false;
    };

    awaitable<std::optional<int>> read_body(RequestParser& parser, Request& request, PendingHttp1Body& pending) {
        boost::system::error_code ec;
        const std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n", nothing;
        parser.keep_body();
        if (parser.expects_continue() && !co_await write_all(go_on, nothing))
            ec = asio::error::broken_pipe;
        else
            ec = co_await read_rest(parser);
        if (ec == bhttp::error::body_limit) {
            request.body_too_large = true;
            body_too_large_ = true;
            co_return std::nullopt;
        }
        if (ec) {
            pending.failed = true;
            pending.error = ec;
            const int status = timed_out_ ? 408 : refusal_status(parser, ec, out_of_room_);
            co_return status == 0 ? 400 : status;
        }
        request.body = parser.take_body();
        co_return std::nullopt;
    }

    // The rest of the message under the request's deadline, which runs from its first byte.
    awaitable<boost::system::error_code> read_rest(RequestParser& parser) {
        reading_request_ = true;
        wake_by(request_deadline_);
        auto ec = co_await read_message(parser, true);
        reading_request_ = false;
        co_return ec;
    }

    awaitable<void> serve_requests() {
        const ServerOptions& opts = server_->options;
        bool first = true;  // its time runs from its first byte, seen by detect_http2
        while (!closing_ && socket_.is_open()) {
            Request request;
            Charge charge(account_);
            RequestParser parser(request, opts.max_body_bytes, charge);
            parser.header_limit(static_cast<std::uint32_t>(opts.max_head_bytes));
            parser.body_limit(opts.max_body_bytes);

            // From here until the head is whole, the request deadline runs; a refusal is
            // written under it too, so that a peer that reads nothing cannot hold it.
            reading_request_ = true;
            if (!begin_idle_wait()) break;
            if (!std::exchange(first, false)) arm_request_timer();
            reading_head_ = true;
            auto ec = co_await read_message(parser, false);
            reading_head_ = false;
            buffer_charge_.reset();
            idle_ = false;
            body_too_large_ = ec == bhttp::error::body_limit;
            if (!ec && account_.full() != Refusal::none) {
                out_of_room_ = true;
                ec = asio::error::no_buffer_space;
            }
            if (ec && !body_too_large_) {
                co_await refuse(parser, ec);
                co_return;
            }
            reading_request_ = false;

            std::shared_ptr<PendingHttp1Body> pending;
            if (body_too_large_)
                request.body_too_large = true;
            else if (!parser.is_done())
                request.pending_body = pending = std::make_shared<PendingHttp1Body>(*this, parser);
            const bool is_head = parser.method() == bhttp::verb::head;
            const unsigned version = parser.version();
            std::shared_ptr<Upgrade> upgrade;
            if (version == 11 && request.headers.contains("upgrade")) {
                upgrade = std::make_shared<Upgrade>();
                request.upgrade = upgrade;
            }

            Response response = co_await server_->dispatch(std::move(request));
            charge.reset();
            if (pending) pending->expire();
            if (pending && pending->failed) {
                if (upgrade) upgrade->fail("the request could not be read");
                co_await refuse(parser, pending->error);
                co_return;
            }
            if (cut_) {
                if (upgrade) upgrade->fail("connection closed");
                co_return;
            }
            // Answered on its head: a rest of the body already read is dropped and the connection
            // kept; otherwise the answer closes it, and what the peer still sends is read and
            // dropped until it ends or the request's deadline passes, so that the answer is not
            // lost to a reset.
            bool keep_alive = !body_too_large_ && parser.keep_alive();  // known only for a complete head
            bool linger = false;
            if (pending && !pending->started()) {
                parser.discard_body();
                linger = !drop_buffered_body(parser);
                keep_alive &= !linger;
            }
            if (response.status == 101) {
                co_await switch_protocols(response, upgrade);
                co_return;
            }
            if (upgrade) upgrade->fail("the request was answered without switching protocols");

            const bool keep = keep_alive && !body_too_large_ && !closing_;
            serialize_head(response, version, keep, head_);
            const std::string_view body = has_body(response.status) && !is_head ? std::string_view(response.body)
                                                                                 : std::string_view();
            if (!co_await write_all(head_, body)) co_return;
            if (linger) co_await drain();
            if (!keep) co_return;
            if (buffer_.size() == 0 && buffer_.capacity() > kKeptBuffer) {
                buffer_.shrink_to_fit();
                buffer_.reserve(kKeptBuffer);
            }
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

    // The rest of a body dropped from what has been read; false when more is still to come.
    bool drop_buffered_body(RequestParser& parser) {
        parser.eager(true);
        while (!parser.is_done() && buffer_.size() > 0) {
            boost::system::error_code ec;
            const std::size_t used = parser.put(buffer_.data(), ec);
            buffer_.consume(used);
            if ((ec && ec != bhttp::error::need_more) || used == 0) break;
        }
        return parser.is_done();
    }

    // After a closing answer: the peer is told no more comes, and what it sends is dropped.
    awaitable<void> drain() {
        boost::system::error_code ignored;
        socket_.shutdown(asio::socket_base::shutdown_send, ignored);
        reading_request_ = true;
        wake_by(request_deadline_);
        while (true) {
            buffer_.clear();
            if (co_await read_more()) break;
        }
        reading_request_ = false;
    }

    // Reads what the socket has into the buffer.
    awaitable<boost::system::error_code> read_more() {
        const std::size_t room = std::clamp<std::size_t>(buffer_.capacity() - buffer_.size(), 512, 65536);
        const auto space = [prepared = buffer_.prepare(room)] { return prepared; };
        auto [ec, n] = co_await read_when_ready(socket_, space, more_may_wait_);
        buffer_.commit(n);
        if (!ec && reading_head_ && buffer_charge_.cover(buffer_.size()) != Refusal::none) {
            out_of_room_ = true;
            co_return asio::error::no_buffer_space;
        }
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

    // Makes the timer wake by `at` at the latest.
    void wake_by(std::chrono::steady_clock::time_point at) {
        std::lock_guard lock(mutex_);
        if (owned_ && !timed_out_ && (!timer_armed_ || timer_.expiry() > at)) schedule_timer(at);
    }

    // Under `mutex_`. The timer also ends a connection whose answer the peer has taken none of
    // for the write time-out.
    void schedule_timer(std::chrono::steady_clock::time_point at) {
        timer_armed_ = true;
        timer_.expires_at(at);
        timer_.async_wait([weak = this->weak_from_this()](boost::system::error_code ec) {
            auto self = weak.lock();
            if (!self || ec == asio::error::operation_aborted) return;  // re-armed or released
            std::lock_guard lock(self->mutex_);
            self->timer_armed_ = false;
            if (ec || !self->owned_) return;
            const auto now = std::chrono::steady_clock::now();
            const auto timeout = self->server_->options.head_timeout;
            if (self->timed_out_) {
                // A request that became whole just in time is answered; the connection ends
                // after it, its reading side being shut.
                if (self->reading_request_ || self->writing_) self->cut();
                return;
            }
            const auto write_deadline = self->write_deadline_.load();
            if (self->writing_ && now >= write_deadline) {
                self->cut();
                return;
            }
            const auto deadline = self->request_deadline_.load();
            if (self->reading_request_ && now >= deadline) {
                self->timed_out_ = true;
                ::shutdown(self->fd_, SHUT_RD);
                self->schedule_timer(now + std::min<std::chrono::steady_clock::duration>(timeout, kAnswerGrace));
                return;
            }
            auto next = now + timeout;
            if (self->reading_request_) next = std::min(next, deadline);
            if (self->writing_) next = std::min(next, write_deadline);
            self->schedule_timer(next);
        });
    }

    // Writes the head and then the body whole, gathered: first straight into the socket,
    // which takes a small answer at once without a round through the scheduler, then
    // asynchronously for whatever is left, each write within the write time-out of the last.
    awaitable<bool> write_all(std::string_view head, std::string_view body) {
        std::array<asio::const_buffer, 2> parts{asio::buffer(head.data(), head.size()),
                                                asio::buffer(body.data(), body.size())};
        boost::system::error_code ec;
        std::size_t left = head.size() + body.size();
        std::size_t written = socket_.write_some(parts, ec);
        if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return false;
        if (written == left) co_return true;
        const auto timeout = server_->options.write_timeout;
        write_deadline_ = std::chrono::steady_clock::now() + timeout;
        writing_ = true;
        wake_by(write_deadline_);
        bool ok = true;
        while (written < left) {
            left -= written;
            for (auto& part : parts) {
                const std::size_t skip = std::min(written, part.size());
                part += skip;
                written -= skip;
            }
            auto [wec, n] = co_await socket_.async_write_some(parts, tuple_awaitable);
            if (wec) {
                ok = false;
                break;
            }
            write_deadline_ = std::chrono::steady_clock::now() + timeout;
            written = n;
        }
        writing_ = false;
        co_return ok;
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
    ConnectionAccount account_;
    // The bytes read of a head not yet whole; a body's bytes are charged with the body.
    Charge buffer_charge_;
    bool reading_head_ = false;
    static constexpr std::size_t kKeptBuffer = 16 * 1024;
    std::mutex mutex_;             // the timer, `owned_` and shutting the descriptor down
    asio::steady_timer timer_;     // under `mutex_`
    bool owned_ = true;            // under `mutex_`: the descriptor is open and ours
    std::atomic<bool> timer_armed_{false};
    std::atomic<std::chrono::steady_clock::time_point> request_deadline_{};
    std::atomic<bool> reading_request_{false};  // from the wait for a request until it is whole
    std::atomic<bool> timed_out_{false};        // the deadline passed while the request was read
    std::atomic<bool> writing_{false};          // an answer waits for the peer to take it
    std::atomic<std::chrono::steady_clock::time_point> write_deadline_{};
    bool out_of_room_ = false;                  // what the connection holds passed a bound
    bool body_too_large_ = false;               // the current request's body is not kept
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
