// HTTP/2 (cleartext, prior knowledge): the session of one connection, its streams and its timer.
#include <nghttp2/nghttp2.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstring>
#include <map>
#include <optional>

#include "http2_session_parts.hpp"
#include "http2_draining.hpp"
#include "server_impl.hpp"

namespace quelm_server::detail {

namespace {

// A request is handed to its route's layers once its head is whole; its body is received
// meanwhile only as far as the stream's flow-control window lets the peer send, and is taken
// on, with the window opened, once the handler is about to run. A request its layers answer
// without the body has the rest of it dropped.
template <typename Socket>
class Http2Connection : public Connection, public std::enable_shared_from_this<Http2Connection<Socket>> {
public:
    Http2Connection(Socket socket, beast::flat_buffer buffer, ImplPtr server)
        : socket_(std::move(socket)), initial_(std::move(buffer)), server_(std::move(server)),
          account_(server_->account, server_->options.max_connection_held_bytes), table_charge_(account_),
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
    class PendingHttp2Body;

    struct Stream {
        Stream(ConnectionAccount& account, std::chrono::steady_clock::time_point until)
            : charge(account), deadline(until) {}
        Request request;
        Charge charge;  // its head and body, until its handler ends
        std::chrono::steady_clock::time_point deadline;  // for the request to be whole
        std::size_t head_bytes = 0;
        bool head_too_large = false;
        bool started = false;    // handed to its layers
        bool body_done = false;  // the peer has ended the stream
        bool body_wanted = false;  // the handler is about to run: the body is taken on
        bool discard = false;    // answered on its head: the rest of the body is dropped
        bool reset = false;      // refused or timed out: nothing more of it is read or answered
        bool is_head = false;
        std::string body;
        bool body_too_large = false;
        std::size_t unconsumed = 0;  // received and not yet given back to the peer's window
        PendingHttp2Body* waiter = nullptr;
        Body out;
        std::size_t offset = 0;
        bool answering = false;  // its answer's body is being sent
        std::chrono::milliseconds write_timeout{};
        std::chrono::steady_clock::time_point answer_deadline;  // for the peer to take more of it
    };

    // The handler's wait for the rest of a stream's body, on the connection's strand; it keeps
    // the body's charge until the handler has ended.
    class PendingHttp2Body final : public PendingBody {
    public:
        PendingHttp2Body(std::shared_ptr<Http2Connection> connection, std::int32_t id)
            : connection_(std::move(connection)), id_(id), signal_(connection_->strand_) {}

        awaitable<std::optional<int>> read(Request& request) override {
            Http2Connection& c = *connection_;
            Stream* s = c.find(id_);
            if (!s || s->reset || s->body_wanted) co_return 500;
            s->body_wanted = true;
            c.give_back(id_, std::exchange(s->unconsumed, 0));
            if (!c.reading_) c.flush();
            while ((s = c.find(id_)) && !s->reset && !s->body_done && !c.closed_) {
                s->waiter = this;
                signal_.expires_at(asio::steady_timer::time_point::max());
                auto [ec] = co_await signal_.async_wait(tuple_awaitable);
                (void)ec;
            }
            if (!s || s->reset || c.closed_) co_return 408;  // not answered: the stream is gone
            request.body = std::move(s->body);
            request.body_too_large = s->body_too_large;
            kept_.emplace(std::move(s->charge));
            co_return std::nullopt;
        }
        void wake() { signal_.cancel(); }

    private:
        std::shared_ptr<Http2Connection> connection_;
        std::int32_t id_;
        asio::steady_timer signal_;
        std::optional<Charge> kept_;
    };

    Stream* find(std::int32_t id) {
        auto it = streams_.find(id);
        return it == streams_.end() ? nullptr : &it->second;
    }

    static void wake(Stream& s) {
        if (auto* waiter = std::exchange(s.waiter, nullptr)) waiter->wake();
    }

    // Received bytes that no longer count against the peer's windows.
    void give_back(std::int32_t id, std::size_t n) {
        if (n == 0) return;
        nghttp2_session_consume_connection(session_, n);
        if (find(id) || draining_.contains(id)) nghttp2_session_consume_stream(session_, id, n);
    }

    // The one timer of the connection wakes at the earliest deadline: a stream whose request
    // is not whole by its deadline is reset, as is one whose answer the peer has taken none of
    // for the write time-out; a connection without a request in progress that has completed
    // none for the head time-out, or whose last answer stalled, is sent GOAWAY and closed, cut
    // off a moment later if its peer does not take that; so is one whose writing has stalled.
    void schedule_timer(std::chrono::steady_clock::time_point at) {
        timer_.expires_at(at);
        timer_.async_wait(asio::bind_executor(strand_, [weak = this->weak_from_this()](boost::system::error_code ec) {
            auto self = weak.lock();
            if (ec || !self || self->closed_) return;
            self->on_timer();
        }));
    }

    void wake_by(std::chrono::steady_clock::time_point at) {
        if (!closed_ && timer_.expiry() > at) schedule_timer(at);
    }

    void on_timer() {
        const auto now = std::chrono::steady_clock::now();
        const auto timeout = server_->options.head_timeout;
        if (idle_closing_ || (writing_ && now >= write_deadline_)) {
            close();
            return;
        }
        auto next = now + timeout;
        bool in_progress = false;
        bool stalled = false;
        for (auto& [id, s] : streams_) {
            if (s.reset) continue;
            if (!s.body_done) {
                if (now >= s.deadline) {
                    reset_stream(id, s, NGHTTP2_CANCEL);
                    continue;
                }
                next = std::min(next, s.deadline);
            } else if (s.answering) {
                if (now >= s.answer_deadline) {
                    reset_stream(id, s, NGHTTP2_CANCEL);
                    stalled = true;
                    continue;
                }
                next = std::min(next, s.answer_deadline);
            }
            in_progress |= !s.discard;
        }
        draining_.expire(now, next, [this](std::int32_t id) {
            nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
        });
        if (writing_) next = std::min(next, write_deadline_);
        if (!in_progress && (stalled || now >= last_done_ + timeout)) {
            idle_closing_ = true;
            if (!shutting_down_) {
                shutting_down_ = true;
                nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                                      NGHTTP2_NO_ERROR, nullptr, 0);
            }
            next = now + std::min<std::chrono::steady_clock::duration>(timeout, kAnswerGrace);
        } else if (!in_progress) {
            next = std::min(next, last_done_ + timeout);
        }
        schedule_timer(next);
        if (!reading_) flush();
    }

    void reset_stream(std::int32_t id, Stream& s, std::uint32_t error) {
        s.reset = true;
        std::string().swap(s.body);
        s.request = Request{};
        s.charge.reset();
        give_back(id, std::exchange(s.unconsumed, 0));
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, error);
        wake(s);
    }

    bool start_session() {
        const Http2Callbacks callbacks{&on_begin_headers, &on_header,       &on_data_chunk,
                                       &on_frame_recv,    &on_stream_close, &on_frame_send};
        session_ = new_http2_session(callbacks, this, server_->options.max_head_bytes);
        return session_ != nullptr;
    }

    void close() {
        if (closed_) return;
        closed_ = true;
        timer_.cancel();
        boost::system::error_code ignored;
        socket_.shutdown(asio::socket_base::shutdown_both, ignored);
        socket_.close(ignored);
        for (auto& [id, s] : streams_) wake(s);
    }

    // Sends what the session has to send: straight into the socket while it takes it, the rest
    // asynchronously, one write at a time, each within the write time-out of the last. With
    // nothing left to send, a finished session (or a stopping one without requests in flight)
    // closes the connection.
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
                if (out_.capacity() > kWriteBatch) std::string().swap(out_);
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
            write_deadline_ = std::chrono::steady_clock::now() + server_->options.write_timeout;
            wake_by(write_deadline_);
            write_rest(written);
            return;
        }
    }

    void write_rest(std::size_t from) {
        socket_.async_write_some(
            asio::buffer(out_.data() + from, out_.size() - from),
            asio::bind_executor(strand_, [self = this->shared_from_this(), from](boost::system::error_code ec,
                                                                                  std::size_t n) {
                if (ec) {
                    self->writing_ = false;
                    self->close();
                    return;
                }
                if (from + n < self->out_.size()) {
                    self->write_deadline_ = std::chrono::steady_clock::now() + self->server_->options.write_timeout;
                    self->write_rest(from + n);
                    return;
                }
                self->writing_ = false;
                self->flush();
            }));
    }

    awaitable<void> reader() {
        if (!feed(static_cast<const std::uint8_t*>(initial_.data().data()), initial_.size())) co_return;
        initial_.clear();
        initial_.shrink_to_fit();
        // The connections of a thread read into one buffer: it is filled and taken in by the
        // session with nothing else run on the thread in between, so a connection waiting for
        // its peer holds no room of its own.
        const auto space = [] { return asio::buffer(read_space()); };
        bool more_may_wait = false;
        while (!closed_) {
            auto [ec, n] = co_await read_when_ready(socket_, space, more_may_wait);
            if (ec) co_return;
            if (!feed(read_space().data(), n)) co_return;
        }
    }

    static std::array<std::uint8_t, 16384>& read_space() {
        thread_local std::array<std::uint8_t, 16384> space;
        return space;
    }

    bool feed(const std::uint8_t* data, std::size_t n) {
        if (n == 0) return true;
        reading_ = true;
        auto rv = nghttp2_session_mem_recv(session_, data, n);
        reading_ = false;
        // The header table the peer has filled is held for the connection's whole life.
        const std::size_t table = nghttp2_session_get_hd_inflate_dynamic_table_size(session_);
        table_charge_.lower_to(table);
        table_charge_.cover(table);
        flush();
        return rv >= 0;
    }

    static Http2Connection* self_of(void* user) { return static_cast<Http2Connection*>(user); }

    // A new request past the process's or the connection's bound is refused at once.
    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
        auto* self = self_of(user);
        const auto deadline = std::chrono::steady_clock::now() + self->server_->options.head_timeout;
        auto [it, added] = self->streams_.try_emplace(frame->hd.stream_id, self->account_, deadline);
        it->second.request.version = "HTTP/2.0";
        if (self->account_.full() != Refusal::none)
            self->reset_stream(frame->hd.stream_id, it->second, NGHTTP2_REFUSED_STREAM);
        return 0;
    }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                         const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
        auto* self = self_of(user);
        Stream* s = self->find(frame->hd.stream_id);
        if (!s || s->reset || s->head_too_large || s->started) return 0;
        const std::size_t size = namelen + valuelen + 32;
        s->head_bytes += size;
        if (s->head_bytes > self->server_->options.max_head_bytes) {
            // Answered 431 once the head is whole; nothing of it is kept meanwhile.
            s->head_too_large = true;
            s->request = Request{};
            s->charge.reset();
            return 0;
        }
        if (s->charge.add(size) != Refusal::none) {
            self->reset_stream(frame->hd.stream_id, *s, NGHTTP2_REFUSED_STREAM);
            return 0;
        }
        std::string_view n(reinterpret_cast<const char*>(name), namelen);
        std::string v(reinterpret_cast<const char*>(value), valuelen);
        if (n == ":method")
            s->request.method = std::move(v);
        else if (n == ":path")
            s->request.target = std::move(v);
        else if (!n.empty() && n.front() != ':')
            s->request.headers.add(n, std::move(v));
        return 0;
    }

    static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                             std::size_t len, void* user) {
        auto* self = self_of(user);
        Stream* s = self->find(stream_id);
        if (!s || s->reset || s->discard || s->body_too_large) {
            self->give_back(stream_id, len);
            return 0;
        }
        if (s->body.size() + len > self->server_->options.max_body_bytes) {
            s->body_too_large = true;
            s->charge.lower_to(s->charge.bytes() - s->body.size());
            std::string().swap(s->body);
            self->give_back(stream_id, len + std::exchange(s->unconsumed, 0));
            return 0;
        }
        if (s->charge.add(len) != Refusal::none) {
            self->give_back(stream_id, len);
            self->reset_stream(stream_id, *s, NGHTTP2_REFUSED_STREAM);
            return 0;
        }
        s->body.append(reinterpret_cast<const char*>(data), len);
        if (s->body_wanted)
            self->give_back(stream_id, len);
        else
            s->unconsumed += len;
        return 0;
    }

    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
        auto* self = self_of(user);
        Stream* s = self->find(frame->hd.stream_id);
        if (!s) return 0;
        const bool end = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
        if (end) {
            s->body_done = true;
            wake(*s);
        }
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST)
            self->start_request(frame->hd.stream_id, *s);
        return 0;
    }

    static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user) {
        auto* self = self_of(user);
        auto it = self->streams_.find(stream_id);
        if (it == self->streams_.end()) {
            // An answered stream that its peer has now ended.
            if (self->draining_.remove(stream_id)) self->last_done_ = std::chrono::steady_clock::now();
            return 0;
        }
        if (it->second.started && !it->second.reset) self->last_done_ = std::chrono::steady_clock::now();
        wake(it->second);
        self->streams_.erase(it);
        return 0;
    }

    // The end of a stream's answer has left: one whose peer is still sending is only drained
    // from here on.
    static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
            !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
            return 0;
        auto* self = self_of(user);
        const std::int32_t id = frame->hd.stream_id;
        auto it = self->streams_.find(id);
        if (it == self->streams_.end() || it->second.reset || it->second.body_done) return 0;
        Stream& s = it->second;
        self->draining_.add(id, s.deadline);
        self->give_back(id, std::exchange(s.unconsumed, 0));
        wake(s);
        self->streams_.erase(it);
        return 0;
    }

    void start_request(std::int32_t id, Stream& s) {
        if (s.reset || s.started) return;
        s.started = true;
        if (s.head_too_large) {
            s.discard = true;
            submit(id, Response::empty(431));
            return;
        }
        s.is_head = s.request.method == "HEAD";
        ++in_flight_;
        std::optional<Charge> charge;
        if (s.body_done)
            charge.emplace(std::move(s.charge));
        else
            s.request.pending_body = std::make_shared<PendingHttp2Body>(this->shared_from_this(), id);
        // The handler runs on the connection's strand and starts at once: one that answers without
        // waiting submits its answer while the session is still reading, and the answer leaves
        // with the others of the same round.
        asio::co_spawn(
            strand_,
            [self = this->shared_from_this(), id, request = std::move(s.request),
             charge = std::move(charge)]() mutable -> awaitable<void> {
                Response response = co_await self->server_->dispatch(std::move(request));
                charge.reset();
                --self->in_flight_;
                self->finish(id, std::move(response));
            },
            asio::detached);
    }

    // The handler's answer; a body it did not wait for is dropped from here on.
    void finish(std::int32_t id, Response response) {
        if (Stream* s = find(id); s && !s->reset) {
            s->charge.reset();
            if (!s->body_done && !s->body_wanted) {
                s->discard = true;
                std::string().swap(s->body);
                give_back(id, std::exchange(s->unconsumed, 0));
            }
        }
        if (!closed_) submit(id, std::move(response));
        if (!reading_) flush();
    }

    static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source* source, void*) {
        auto* s = static_cast<Stream*>(source->ptr);
        std::size_t n = std::min(length, s->out.size() - s->offset);
        std::memcpy(buf, s->out.data() + s->offset, n);
        s->offset += n;
        if (n > 0) s->answer_deadline = std::chrono::steady_clock::now() + s->write_timeout;
        if (s->offset == s->out.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
    }

    void submit(std::int32_t id, Response response) {
        auto it = streams_.find(id);
        if (it == streams_.end() || it->second.reset) return;
        Stream& s = it->second;
        if (response.status / 100 == 1) {
            // No protocol switch on HTTP/2: the client is told to use HTTP/1.1 for it.
            nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_HTTP_1_1_REQUIRED);
            return;
        }
        const Http2AnswerHead head(response);
        if (!has_body(response.status) || s.is_head || response.body.empty()) {
            nghttp2_submit_response(session_, id, head.data(), head.size(), nullptr);
        } else {
            s.out = std::move(response.body);
            s.offset = 0;
            s.answering = true;
            s.write_timeout = server_->options.write_timeout;
            s.answer_deadline = std::chrono::steady_clock::now() + s.write_timeout;
            wake_by(s.answer_deadline);
            nghttp2_data_provider provider{};
            provider.source.ptr = &s;
            provider.read_callback = &read_body;
            nghttp2_submit_response(session_, id, head.data(), head.size(), &provider);
        }
    }

    Socket socket_;
    beast::flat_buffer initial_;
    ImplPtr server_;
    ConnectionAccount account_;
    Charge table_charge_;  // the peer's header table
    asio::any_io_executor strand_;
    static constexpr std::size_t kWriteBatch = 64 * 1024;
    std::string out_;  // the bytes being written
    bool writing_ = false;
    std::chrono::steady_clock::time_point write_deadline_;  // for the peer to take more of them
    bool reading_ = false;  // inside nghttp2_session_mem_recv, which the session's sending must not enter
    nghttp2_session* session_ = nullptr;
    std::map<std::int32_t, Stream> streams_;
    DrainingStreams draining_;
    int in_flight_ = 0;
    bool closed_ = false;
    bool shutting_down_ = false;
    asio::steady_timer timer_;
    std::chrono::steady_clock::time_point last_done_;  // the connection's start or its last completed request
    bool idle_closing_ = false;                        // GOAWAY sent for want of requests
};

template <typename Socket>
awaitable<void> start_connection(Socket socket, beast::flat_buffer read, ImplPtr server) {
    auto c = std::make_shared<Http2Connection<Socket>>(std::move(socket), std::move(read), server);
    server->add(c);
    co_await asio::co_spawn(c->executor(), c->run(), use_awaitable);
}

}  // namespace

awaitable<void> serve_http2(asio::ip::tcp::socket socket, beast::flat_buffer read, ImplPtr server) {
    return start_connection(std::move(socket), std::move(read), std::move(server));
}

awaitable<void> serve_http2(asio::local::stream_protocol::socket socket, beast::flat_buffer read, ImplPtr server) {
    return start_connection(std::move(socket), std::move(read), std::move(server));
}

}  // namespace quelm_server::detail
