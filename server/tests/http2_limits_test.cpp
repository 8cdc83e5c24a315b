// HTTP/2 connections and streams that never finish a request, and the bound on the bodies
// held at once, seen from a client that writes its frames by hand.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http_test_server.hpp"
#include "raw_h2_client.hpp"

namespace quelm_server::testing {
namespace {

using namespace std::chrono_literals;

using namespace h2_frames;
constexpr std::uint32_t kCancel = 0x8, kRefusedStream = 0x7;
using H2Frame = h2_frames::Frame;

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

// Keeps the connection busy with one completed GET after another for `period`; the next
// stream's id.
std::uint32_t complete_requests_for(RawH2Client& client, std::chrono::milliseconds period) {
    const auto start = std::chrono::steady_clock::now();
    std::uint32_t stream = 1;
    while (std::chrono::steady_clock::now() - start < period) {
        client.headers(stream, "GET", "/hello", true);
        auto answer = read_answer(client, stream);
        EXPECT_EQ(answer, std::optional<std::string>("hello")) << stream;
        if (!answer) break;
        stream += 2;
        std::this_thread::sleep_for(100ms);
    }
    return stream;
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
    complete_requests_for(client, 2500ms);
    ASSERT_FALSE(::testing::Test::HasFailure());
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
    const std::uint32_t stream = complete_requests_for(client, 2500ms);
    ASSERT_FALSE(::testing::Test::HasFailure());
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
