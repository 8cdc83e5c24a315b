// HTTP/2 connections and streams that never finish a request, and the bound on the bodies
// held at once, seen from a client that writes its frames by hand.
#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "http_test_server.hpp"

namespace quelm_server::testing {
namespace {

using namespace std::chrono_literals;

enum FrameType : std::uint8_t { kData = 0, kHeaders = 1, kRstStream = 3, kSettings = 4, kGoaway = 7 };
constexpr std::uint8_t kEndStream = 0x1, kEndHeaders = 0x4;
constexpr std::uint32_t kCancel = 0x8, kRefusedStream = 0x7;

struct H2Frame {
    std::uint8_t type = 0;
    std::uint8_t flags = 0;
    std::uint32_t stream = 0;
    std::string payload;

    std::uint32_t error_code() const {  // of RST_STREAM; GOAWAY has it after the last stream id
        const std::size_t at = type == kGoaway ? 4 : 0;
        std::uint32_t v = 0;
        for (std::size_t i = at; i < at + 4 && i < payload.size(); ++i) v = v << 8 | static_cast<std::uint8_t>(payload[i]);
        return v;
    }
};

// A client of raw frames on a blocking socket: the header blocks are HPACK literals without
// indexing, and it sends less than the initial flow-control window.
class RawH2Client {
public:
    explicit RawH2Client(int port) : socket_(ioc_) {
        socket_.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)});
        send_raw("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
        send_frame(kSettings, 0, 0, {});
    }

    void headers(std::uint32_t stream, const std::string& method, const std::string& path, bool end_stream) {
        std::string block;
        for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
                 {":method", method}, {":scheme", "http"}, {":path", path}, {":authority", "x"}}) {
            block += '\0';
            block += static_cast<char>(name.size());
            block += name;
            block += static_cast<char>(value.size());
            block += value;
        }
        send_frame(kHeaders, static_cast<std::uint8_t>(kEndHeaders | (end_stream ? kEndStream : 0)), stream, block);
    }

    void data(std::uint32_t stream, const std::string& bytes, bool end_stream) {
        send_frame(kData, end_stream ? kEndStream : 0, stream, bytes);
    }

    // The next frame, or nullopt once the server has closed the connection or `limit` passed.
    std::optional<H2Frame> next(std::chrono::milliseconds limit = 20s) {
        std::string head;
        if (!read_exact(9, limit, head)) return std::nullopt;
        H2Frame f;
        const std::size_t length = static_cast<std::uint8_t>(head[0]) << 16 | static_cast<std::uint8_t>(head[1]) << 8 |
                                   static_cast<std::uint8_t>(head[2]);
        f.type = static_cast<std::uint8_t>(head[3]);
        f.flags = static_cast<std::uint8_t>(head[4]);
        for (int i = 5; i < 9; ++i) f.stream = f.stream << 8 | static_cast<std::uint8_t>(head[i]);
        f.stream &= 0x7fffffff;
        if (!read_exact(length, limit, f.payload)) return std::nullopt;
        return f;
    }

    // Frames up to the first of `type` (on `stream`, unless 0); nullopt when none came.
    std::optional<H2Frame> next_of(std::uint8_t type, std::uint32_t stream = 0) {
        while (auto f = next()) {
            if (f->type == type && (stream == 0 || f->stream == stream)) return f;
            seen_.push_back(*f);
        }
        return std::nullopt;
    }

    // True when the server ends the connection within `limit` (frames before that are skipped).
    bool closed_within(std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (!next(left)) return eof_;
        }
        return false;
    }

    const std::vector<H2Frame>& skipped() const { return seen_; }

private:
    void send_raw(const std::string& bytes) {
        boost::system::error_code ec;
        asio::write(socket_, asio::buffer(bytes), ec);
    }

    void send_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const std::string& payload) {
        std::string f;
        f += static_cast<char>(payload.size() >> 16);
        f += static_cast<char>(payload.size() >> 8);
        f += static_cast<char>(payload.size());
        f += static_cast<char>(type);
        f += static_cast<char>(flags);
        for (int shift = 24; shift >= 0; shift -= 8) f += static_cast<char>(stream >> shift);
        send_raw(f + payload);
    }

    bool read_exact(std::size_t n, std::chrono::milliseconds limit, std::string& out) {
        while (buffer_.size() < n) {
            pollfd p{socket_.native_handle(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
            char chunk[16384];
            boost::system::error_code ec;
            const std::size_t got = socket_.read_some(asio::buffer(chunk), ec);
            if (ec) {
                eof_ = ec == asio::error::eof || ec == asio::error::connection_reset;
                return false;
            }
            buffer_.append(chunk, got);
        }
        out = buffer_.substr(0, n);
        buffer_.erase(0, n);
        return true;
    }

    asio::io_context ioc_;
    asio::ip::tcp::socket socket_;
    std::string buffer_;
    std::vector<H2Frame> seen_;
    bool eof_ = false;
};

Router h2_limit_routes() {
    Router r;
    r.route("GET", "/hello", [](Request) -> asio::awaitable<Response> { co_return Response::text(200, "hello"); });
    r.route("POST", "/echo", [](Request req) -> asio::awaitable<Response> { co_return Response::text(200, req.body); });
    return r;
}

// The bytes of the answer's DATA frames on `stream`, up to its end; nullopt without a 200 head.
std::optional<std::string> read_answer(RawH2Client& c, std::uint32_t stream) {
    auto head = c.next_of(kHeaders, stream);
    // ":status: 200" is entry 8 of the static table, sent indexed.
    if (!head || head->payload.empty() || static_cast<std::uint8_t>(head->payload[0]) != 0x88) return std::nullopt;
    std::string body;
    for (auto f = head; !(f->flags & kEndStream);) {
        f = c.next_of(kData, stream);
        if (!f) return std::nullopt;
        body += f->payload;
    }
    return body;
}

// A stream whose request is not whole within the head time-out is reset, and a connection
// without a request in progress that has completed none for that long is sent GOAWAY and
// closed: whatever frames the peer sends or withholds.
TEST(Http2Limits, UnfinishedStreamsAreResetAndIdleConnectionsClosed) {
    ServerOptions options;
    options.head_timeout = 400ms;
    TestServer server(h2_limit_routes(), options);
    struct Case {
        std::string name;
        bool open_stream;       // HEADERS of a POST without its end
        std::string body;       // then DATA, without the end
    };
    const std::vector<Case> cases = {
        {"preface only", false, ""},
        {"head never ended", true, ""},
        {"body never ended", true, std::string(3000, 'b')},
    };
    for (const auto& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        RawH2Client client(server.port());
        if (c.open_stream) client.headers(1, "POST", "/echo", false);
        if (!c.body.empty()) client.data(1, c.body, false);
        if (c.open_stream) {
            auto rst = client.next_of(kRstStream, 1);
            ASSERT_TRUE(rst) << c.name;
            EXPECT_EQ(rst->error_code(), kCancel) << c.name;
            EXPECT_GE(std::chrono::steady_clock::now() - start, 350ms) << c.name;
        }
        auto goaway = client.next_of(kGoaway);
        ASSERT_TRUE(goaway) << c.name;
        EXPECT_EQ(goaway->error_code(), 0u) << c.name;
        EXPECT_GE(std::chrono::steady_clock::now() - start, 350ms) << c.name;
        EXPECT_TRUE(client.closed_within(20s)) << c.name;
    }
}

// Requests that complete keep a connection open well past the head time-out; after the last
// one, it is closed when the time-out has passed.
TEST(Http2Limits, ConnectionWithCompletingRequestsStaysOpen) {
    ServerOptions options;
    options.head_timeout = 1s;
    TestServer server(h2_limit_routes(), options);
    RawH2Client client(server.port());
    const auto start = std::chrono::steady_clock::now();
    std::uint32_t stream = 1;
    while (std::chrono::steady_clock::now() - start < 2500ms) {
        client.headers(stream, "GET", "/hello", true);
        auto answer = read_answer(client, stream);
        ASSERT_TRUE(answer) << stream;
        EXPECT_EQ(*answer, "hello");
        stream += 2;
        std::this_thread::sleep_for(100ms);
    }
    const auto last = std::chrono::steady_clock::now();
    auto goaway = client.next_of(kGoaway);
    ASSERT_TRUE(goaway);
    EXPECT_GE(std::chrono::steady_clock::now() - last, 900ms);
    for (const auto& f : client.skipped()) EXPECT_NE(f.type, kGoaway);
    EXPECT_TRUE(client.closed_within(20s));
}

// A DATA frame that would take the bodies held at once past the server's bound has its stream
// refused; the others go on, and what a finished request held is free again.
TEST(Http2Limits, BodiesPastTheBoundAreRefusedStreamByStream) {
    ServerOptions options;
    options.max_buffered_body_bytes = 1000;
    TestServer server(h2_limit_routes(), options);
    RawH2Client client(server.port());
    client.headers(1, "POST", "/echo", false);
    client.data(1, std::string(600, 'a'), false);
    client.headers(3, "POST", "/echo", false);
    client.data(3, std::string(600, 'b'), false);
    auto rst = client.next_of(kRstStream, 3);
    ASSERT_TRUE(rst);
    EXPECT_EQ(rst->error_code(), kRefusedStream);

    client.data(1, std::string(10, 'a'), true);
    auto first = read_answer(client, 1);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, std::string(610, 'a'));
    for (std::uint32_t stream : {5u, 7u}) {
        client.headers(stream, "POST", "/echo", false);
        client.data(stream, std::string(900, 'c'), true);
        auto answer = read_answer(client, stream);
        ASSERT_TRUE(answer) << stream;
        EXPECT_EQ(answer->size(), 900u) << stream;
    }
}

}  // namespace
}  // namespace quelm_server::testing
