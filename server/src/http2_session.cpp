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

#include "body_charge.hpp"
#include "server_impl.hpp"

namespace quelm_server::detail {

namespace {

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
