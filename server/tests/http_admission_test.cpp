// A request is handed to its route's layers on its head: one they refuse holds no body and is
// answered at once, whatever it declares; the memory held for heads is bounded per connection;
// and an answer the peer takes none of ends its connection or stream.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

// "/guarded/echo" behind a layer that refuses a request without "x-auth-token" (counting the
// handler's runs), and "/big/{bytes}" unguarded.
Router guarded_routes(std::atomic<int>& handled) {
    Router guarded;
    guarded.route("POST", "/echo", [&handled](Request req) -> asio::awaitable<Response> {
        ++handled;
        co_return Response::text(200, req.body);
    });
    guarded.layer([](Request req, const Handler& next) -> asio::awaitable<Response> {
        if (!req.headers.contains("x-auth-token")) co_return Response::empty(401);
        co_return co_await next(std::move(req));
    });
    Router app;
    app.nest("/guarded", std::move(guarded));
    app.route("GET", "/big/{bytes}", [](Request req) -> asio::awaitable<Response> {
        co_return Response::text(200, std::string(std::stoul(req.path_params.at(0).second), 'b'));
    });
    return app;
}

std::string post(const std::string& extra, std::size_t length) {
    return "POST /guarded/echo HTTP/1.1\r\nHost: x\r\n" + extra + "Content-Length: " + std::to_string(length) +
           "\r\n\r\n";
}

// Refused heads, whatever body they declare and however much of it they send, are answered
// by the layer at once and charge nothing: with room for one body only, token holders' requests
// pass while they are open. A refused body already read keeps the connection; one still to
// come closes it after the answer.
TEST(HttpAdmission, RefusedHeadsAreAnsweredAtOnceAndHoldNoBody) {
    ServerOptions options;
    options.max_held_bytes = 4096;
    std::atomic<int> handled{0};
    TestServer server(guarded_routes(handled), options);
    struct Case {
        const char* name;
        std::string sent;
        bool kept;  // the connection serves a next request
    };
    const std::vector<Case> cases = {
        {"2 MiB declared, none sent", post("", 2 * 1024 * 1024), false},
        {"2 MiB declared, half sent", post("", 2 * 1024 * 1024) + std::string(1024 * 1024, 'x'), false},
        {"waits to be told to go on", post("Expect: 100-continue\r\n", 3000), false},
        {"small body sent whole", post("", 5) + "hello", true},
        {"chunked body sent whole", "POST /guarded/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                                    "5\r\nhello\r\n0\r\n\r\n", true},
    };
    std::vector<std::unique_ptr<Client>> open;
    for (const auto& c : cases) {
        auto client = std::make_unique<Client>(server.port());
        client->send(c.sent);
        auto r = client->read();
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->result_int(), 401u) << c.name;
        EXPECT_EQ(r->body(), "") << c.name;
        if (c.kept) {
            client->send(post("x-auth-token: t\r\n", 2) + "ok");
            auto next = client->read();
            ASSERT_TRUE(next) << c.name;
            EXPECT_EQ(next->body(), "ok") << c.name;
        } else {
            EXPECT_EQ((*r)["connection"], "close") << c.name;
        }
        open.push_back(std::move(client));  // held open while the token holder asks
    }
    for (int i = 0; i < 3; ++i) {
        Client holder(server.port());
        holder.send(post("x-auth-token: t\r\n", 3000) + std::string(3000, 'h'));
        auto r = holder.read();
        ASSERT_TRUE(r) << i;
        EXPECT_EQ(r->result_int(), 200u) << i;
        EXPECT_EQ(r->body().size(), 3000u) << i;
    }
    EXPECT_EQ(handled.load(), 2 + 3);
}

// A refused stream is answered on its head, before any of its body; a token holder's is
// answered after its body. Heads built of references into the header table charge their
// decoded size: past the connection's bound further streams are refused, and a head past the
// list size is answered 431.
TEST(HttpAdmission, Http2HeadsAreAdmittedAndChargedByTheirDecodedSize) {
    ServerOptions options;
    options.max_connection_held_bytes = 200 * 1024;
    std::atomic<int> handled{0};
    TestServer server(guarded_routes(handled), options);
    {
        RawH2Client peer(server.port());
        peer.send(frame(kHeaders, kEndHeaders, 1, request_block("POST", "/guarded/echo", "")));
        auto head = peer.next_on(1, {kHeaders, kRstStream});
        ASSERT_TRUE(head) << "answered before any of the body";
        EXPECT_EQ(head->type, kHeaders);
        EXPECT_TRUE(head->flags & kEndStream);
        peer.send(frame(kHeaders, kEndHeaders, 3,
                        request_block("POST", "/guarded/echo", hpack_literal("x-auth-token", "t", false))) +
                  frame(kData, kEndStream, 3, "hello"));
        auto data = peer.next_on(3, {kData, kRstStream});
        ASSERT_TRUE(data);
        EXPECT_EQ(data->payload, "hello");
    }
    const std::string value(4000, 'v');
    std::string refs;
    for (int i = 0; i < 15; ++i) refs += static_cast<char>(0x80 | 62);
    {
        // One 4,000-byte value into the table, then heads of 15 references to it (60 kB each)
        // whose requests wait for their bodies.
        RawH2Client peer(server.port());
        peer.send(frame(kHeaders, kEndHeaders | kEndStream, 1,
                        request_block("GET", "/big/1", hpack_literal("x-a", value, true))));
        std::uint32_t refused = 0;
        for (std::uint32_t stream = 3; stream < 3 + 2 * 10 && refused == 0; stream += 2) {
            peer.send(frame(kHeaders, kEndHeaders, stream, request_block("GET", "/big/1", refs)));
            if (auto f = peer.next_on(stream, {kHeaders, kRstStream}, 1s); f && f->type == kRstStream) {
                EXPECT_EQ(f->error_code(), 0x7u) << stream;
                refused = stream;
            }
        }
        EXPECT_GE(refused, 7u) << "refused only past the bound";
    }
    {
        // 17 references pass the 64 KiB list size.
        RawH2Client peer(server.port());
        peer.send(frame(kHeaders, kEndHeaders | kEndStream, 1,
                        request_block("GET", "/big/1", hpack_literal("x-a", value, true))));
        peer.send(frame(kHeaders, kEndHeaders | kEndStream, 3, request_block("GET", "/big/1", refs + refs.substr(0, 2))));
        auto big = peer.next_on(3, {kHeaders, kRstStream});
        ASSERT_TRUE(big);
        EXPECT_EQ(big->type, kHeaders);
        EXPECT_NE(static_cast<std::uint8_t>(big->payload.at(0)), 0x88) << "not 200";
    }
    EXPECT_EQ(handled.load(), 1);
}

// A stream answered on its head while its peer goes on sending: the rest of its body, past the
// stream's window, is taken and dropped and the connection serves on; one never ended is reset
// at its deadline.
TEST(HttpAdmission, Http2StreamsRefusedOnTheirHeadDrainTheirBodies) {
    ServerOptions options;
    options.head_timeout = 1s;
    std::atomic<int> handled{0};
    TestServer server(guarded_routes(handled), options);
    RawH2Client peer(server.port());
    peer.send(frame(kHeaders, kEndHeaders, 1, request_block("POST", "/guarded/echo", "")));
    auto refused = peer.next_on(1, {kHeaders, kRstStream});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->type, kHeaders);
    for (int i = 0; i < 8; ++i) peer.data(1, std::string(16384, 'x'), false);  // twice the stream's window
    peer.data(1, "", true);
    peer.headers(3, "GET", "/big/10", true);
    auto answer = peer.next_on(3, {kData, kRstStream});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->payload, std::string(10, 'b'));
    for (const auto& f : peer.skipped()) {
        EXPECT_NE(f.type, kGoaway);
        EXPECT_FALSE(f.type == kRstStream && f.stream == 1) << "error " << f.error_code();
    }

    // Completed requests keep the connection from closing for want of any.
    peer.send(frame(kHeaders, kEndHeaders, 5, request_block("POST", "/guarded/echo", "")));
    const auto begun = std::chrono::steady_clock::now();
    peer.data(5, "part", false);
    auto reset_of_5 = [&] {
        for (const auto& f : peer.skipped())
            if (f.type == kRstStream && f.stream == 5) return std::optional<Frame>(f);
        return std::optional<Frame>();
    };
    for (std::uint32_t stream = 7; !reset_of_5() && stream < 7 + 2 * 100; stream += 2) {
        peer.headers(stream, "GET", "/big/10", true);
        ASSERT_TRUE(peer.next_on(stream, {kData})) << stream;
        std::this_thread::sleep_for(100ms);
    }
    auto rst = reset_of_5();
    ASSERT_TRUE(rst) << "never reset";
    EXPECT_EQ(rst->error_code(), 0x8u);
    EXPECT_GE(std::chrono::steady_clock::now() - begun, 900ms);
    EXPECT_EQ(handled.load(), 0);
}

// An answer the peer takes none of for the write time-out ends the connection on HTTP/1; on
// HTTP/2 a zero window resets the stream and, with nothing else going on, ends the connection.
TEST(HttpAdmission, AnswersThePeerDoesNotTakeEndTheirConnection) {
    ServerOptions options;
    options.write_timeout = 500ms;
    std::atomic<int> handled{0};
    TestServer server(guarded_routes(handled), options);
    {
        Client c(server.port(), 4096);
        c.send(get_request("/big/50000000"));
        std::this_thread::sleep_for(3s);  // reading nothing, well past the write time-out
        std::size_t got = 0;
        char chunk[65536];
        boost::system::error_code ec;
        while (!ec) got += c.read_some_raw(chunk, sizeof chunk, ec);
        EXPECT_LT(got, 50000000u) << "cut off before the end of the answer";
    }
    {
        // SETTINGS_INITIAL_WINDOW_SIZE 0: no DATA may be sent.
        RawH2Client peer(server.port(), std::string("\x00\x04\x00\x00\x00\x00", 6));
        peer.send(frame(kHeaders, kEndHeaders | kEndStream, 1, request_block("GET", "/big/1000", "")));
        auto rst = peer.next_on(1, {kRstStream}, 20s);
        ASSERT_TRUE(rst);
        EXPECT_EQ(rst->error_code(), 0x8u);
        EXPECT_TRUE(peer.closed_within(20s));
    }
}

}  // namespace
}  // namespace quelm_server::testing
