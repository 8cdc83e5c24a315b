// HTTP/2 connections and streams that never finish a request, and the bound on the bodies
// held at once, seen from a client that writes its frames by hand.
#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "h2_frames.hpp"
#include "http_test_server.hpp"

namespace quelm_server::testing {
namespace {

using namespace std::chrono_literals;

using namespace h2_frames;
constexpr std::uint32_t kCancel = 0x8, kRefusedStream = 0x7;
using H2Frame = h2_frames::Frame;

// A client of raw frames on a blocking socket; it sends less than the initial flow-control
// window.
class RawH2Client {
public:
    explicit RawH2Client(int port) : socket_(ioc_) {
        socket_.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)});
        send_raw(std::string(kPreface));
        send_frame(kSettings, 0, 0, {});
    }

    void headers(std::uint32_t stream, const std::string& method, const std::string& path, bool end_stream) {
        send_raw(request_headers(stream, method, path, end_stream));
    }

    void data(std::uint32_t stream, const std::string& bytes, bool end_stream) {
        send_frame(kData, end_stream ? kEndStream : 0, stream, bytes);
    }

    // The next frame, or nullopt once the server has closed the connection or `limit` passed.
    std::optional<H2Frame> next(std::chrono::milliseconds limit = 20s) {
        while (true) {
            if (auto f = take_frame(buffer_)) return f;
            if (!read_more(limit)) return std::nullopt;
        }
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
        send_raw(frame(type, flags, stream, payload));
    }

    bool read_more(std::chrono::milliseconds limit) {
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
    // `last` is taken 100 ms after the last answer left.
    EXPECT_GE(std::chrono::steady_clock::now() - last, 800ms);
    for (const auto& f : client.skipped()) EXPECT_NE(f.type, kGoaway);
    EXPECT_TRUE(client.closed_within(20s));
}

// A stream whose request is not whole is reset at its own deadline, also when it starts late in
// a busy connection's life, after the connection's idle mark has moved on.
TEST(Http2Limits, UnfinishedStreamLateInTheConnectionIsResetAtItsDeadline) {
    ServerOptions options;
    options.head_timeout = 2s;
    TestServer server(h2_limit_routes(), options);
    RawH2Client client(server.port());
    const auto start = std::chrono::steady_clock::now();
    std::uint32_t stream = 1;
    while (std::chrono::steady_clock::now() - start < 2500ms) {
        client.headers(stream, "GET", "/hello", true);
        ASSERT_TRUE(read_answer(client, stream)) << stream;
        stream += 2;
        std::this_thread::sleep_for(100ms);
    }
    client.headers(stream, "POST", "/echo", false);
    client.data(stream, "part", false);
    const auto begun = std::chrono::steady_clock::now();
    auto rst = client.next_of(kRstStream, stream);
    ASSERT_TRUE(rst);
    EXPECT_EQ(rst->error_code(), kCancel);
    const auto after = std::chrono::steady_clock::now() - begun;
    EXPECT_GE(after, 1900ms);
    EXPECT_LT(after, 3500ms) << "the timer waited a whole period past the deadline";
}

// A DATA frame that would take what is held at once (heads and bodies) past the server's bound
// has its stream refused; the others go on, and what a finished request held is free again.
TEST(Http2Limits, BodiesPastTheBoundAreRefusedStreamByStream) {
    ServerOptions options;
    options.max_held_bytes = 1000;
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
        client.data(stream, std::string(700, 'c'), true);
        auto answer = read_answer(client, stream);
        ASSERT_TRUE(answer) << stream;
        EXPECT_EQ(answer->size(), 700u) << stream;
    }
}

}  // namespace
}  // namespace quelm_server::testing
