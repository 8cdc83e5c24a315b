// The server on real loopback sockets: both protocols, limits, and the stop.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <fstream>

#include "../src/accept_failures.hpp"
#include "http_test_server.hpp"

#include <quelm/testing/runtime.hpp>
#include "quelm/testing/support.hpp"

namespace quelm_server::testing {
namespace {

using namespace std::chrono_literals;

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Bytes that show any shift, loss or repetition of a part.
std::string patterned(std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
    return out;
}

// How many "/slow" requests have reached their handler.
std::atomic<int> slow_started{0};

Router test_routes() {
    Router r;
    r.route("GET", "/big/{bytes}", [](Request req) -> asio::awaitable<Response> {
        co_return Response::text(200, patterned(std::stoul(req.path_params.at(0).second)));
    });
    r.route("GET", "/hello", [](Request req) -> asio::awaitable<Response> {
        Response res = Response::text(200, "hello " + std::string(req.version));
        res.headers.add("x-token", "secret", true);
        co_return res;
    });
    r.route("POST", "/echo", [](Request req) -> asio::awaitable<Response> {
        if (req.body_too_large) co_return Response::text(413, "too large");
        co_return Response::text(200, req.body);
    });
    r.route("GET", "/slow/{ms}", [](Request req) -> asio::awaitable<Response> {
        slow_started.fetch_add(1);
        co_await sleep_for(std::chrono::milliseconds(std::stoi(req.path_params.at(0).second)));
        co_return Response::text(200, "slow done");
    });
    return r;
}

quelm_testing::RunResult curl(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"-s", "-S", "--max-time", "20"};
    all.insert(all.end(), args.begin(), args.end());
    return quelm_testing::run_program("/usr/bin/curl", all);
}

TEST(HttpServer, KeepAliveHeadAndPipelinedRequestsOnOneConnection) {
    TestServer server(test_routes());
    Client c(server.port());
    c.send(get_request("/hello") + get_request("/hello", {}, "HEAD") + get_request("/nope"));
    auto a = c.read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->result_int(), 200u);
    EXPECT_EQ(a->body(), "hello HTTP/1.1");
    EXPECT_EQ((*a)["content-type"], "text/plain; charset=utf-8");
    EXPECT_FALSE((*a)["date"].empty());
    auto head = c.read(true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->result_int(), 200u);
    EXPECT_EQ((*head)["content-length"], "14");
    auto missing = c.read();
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->result_int(), 404u);
    EXPECT_EQ(missing->body(), "");
}

// An answer far larger than the socket takes at once, read only after a pause, goes out in
// parts: every byte arrives in order and the connection serves the next request.
TEST(HttpServer, AnswerLargerThanTheSocketBufferArrivesWholeOnAKeptConnection) {
    TestServer server(test_routes());
    Client c(server.port(), 16 * 1024);
    const std::size_t size = 12 * 1024 * 1024;
    c.send(get_request("/big/" + std::to_string(size)));
    std::this_thread::sleep_for(200ms);
    auto big = c.read();
    ASSERT_TRUE(big);
    EXPECT_EQ(big->result_int(), 200u);
    EXPECT_EQ((*big)["content-length"], std::to_string(size));
    EXPECT_TRUE(big->body() == patterned(size));
    c.send(get_request("/hello"));
    auto next = c.read();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body(), "hello HTTP/1.1");
}

TEST(HttpServer, OversizedHeadIsRefusedWith431AndBodyLimitReachesHandler) {
    ServerOptions options;
    options.max_body_bytes = 16;
    TestServer server(test_routes(), options);
    {
        Client c(server.port());
        c.send(get_request("/hello", "x-big: " + std::string(70 * 1024, 'a') + "\r\n"));
        auto r = c.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->result_int(), 431u);
        EXPECT_TRUE(c.closed_by_peer());
    }
    {  // a head just under the limit is fine
        Client c(server.port());
        c.send(get_request("/hello", "x-big: " + std::string(60 * 1024, 'a') + "\r\n"));
        auto r = c.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->result_int(), 200u);
    }
    for (std::string body : {std::string(16, 'b'), std::string(17, 'b')}) {
        Client c(server.port());
        c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        auto r = c.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->result_int(), body.size() <= 16 ? 200u : 413u) << body.size();
    }
    {  // chunked body over the limit
        Client c(server.port());
        c.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n" + std::string(16, 'c') +
               "\r\n4\r\ndddd\r\n0\r\n\r\n");
        auto r = c.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->result_int(), 413u);
    }
}

// A body whose length the head does not settle (chunked not last, or more than once) is
// refused with 400, one with a transfer coding besides chunked with 501; either way the
// connection is closed, so that bytes after it are never read as the next request. Chunked
// once and last is fine.
TEST(HttpServer, TransferCodingsOtherThanOneFinalChunkedAreRefused) {
    TestServer server(test_routes());
    struct Case {
        std::string version;
        std::vector<std::string> codings;  // one header field each
        unsigned status;
    };
    const std::vector<Case> cases = {
        {"HTTP/1.1", {"chunked"}, 200},
        {"HTTP/1.1", {"Chunked"}, 200},
        {"HTTP/1.1", {"gzip", "chunked"}, 501},
        {"HTTP/1.1", {"gzip, chunked"}, 501},
        {"HTTP/1.1", {"chunked, chunked"}, 400},
        {"HTTP/1.1", {"chunked", "chunked"}, 400},
        {"HTTP/1.1", {"xchunked"}, 400},
        {"HTTP/1.1", {"identity"}, 400},
        {"HTTP/1.1", {"chunked, gzip"}, 400},
        {"HTTP/1.1", {"gzip"}, 400},
        {"HTTP/1.1", {""}, 400},
        {"HTTP/1.0", {"chunked"}, 400},
        {"HTTP/1.0", {"identity"}, 400},
    };
    for (const auto& c : cases) {
        std::string label = c.version;
        std::string head = "POST /echo " + c.version + "\r\nHost: x\r\n";
        for (const auto& coding : c.codings) {
            head += "Transfer-Encoding: " + coding + "\r\n";
            label += " [" + coding + "]";
        }
        Client client(server.port());
        client.send(head + "\r\n5\r\nhello\r\n0\r\n\r\n" + get_request("/hello"));
        auto r = client.read();
        ASSERT_TRUE(r) << label;
        EXPECT_EQ(r->result_int(), c.status) << label;
        if (c.status == 200) {
            EXPECT_EQ(r->body(), "hello") << label;
            auto next = client.read();
            ASSERT_TRUE(next) << label;
            EXPECT_EQ(next->body(), "hello HTTP/1.1") << label;
        } else {
            EXPECT_EQ((*r)["connection"], "close") << label;
            EXPECT_TRUE(client.closed_by_peer()) << label;
        }
    }
}

// The bodies held at once are bounded over all connections, charged by the room taken for
// them as their bytes arrive (a small body's whole declared length at its first byte): a head
// whose body has not come holds nothing, and a body that would pass the bound is answered 503
// at once and its connection closed; what a finished request held is free again.
TEST(HttpServer, BodiesHeldAtOnceAreBoundedOverAllConnections) {
    ServerOptions options;
    options.max_held_bytes = 1000;
    TestServer server(test_routes(), options);
    auto head = [](std::size_t length) {
        return "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    };
    auto expect_refused = [](Client& c, const std::string& what) {
        auto r = c.read();
        ASSERT_TRUE(r) << what;
        EXPECT_EQ(r->result_int(), 503u) << what;
        EXPECT_EQ((*r)["connection"], "close") << what;
        EXPECT_TRUE(c.closed_by_peer()) << what;
    };
    auto expect_echo = [](Client& c, std::size_t size, const std::string& what) {
        auto r = c.read();
        ASSERT_TRUE(r) << what;
        EXPECT_EQ(r->result_int(), 200u) << what;
        EXPECT_EQ(r->body().size(), size) << what;
    };

    Client holder(server.port());
    holder.send(head(600) + std::string(100, 'h'));  // 600 held while the rest is awaited
    Client waiting(server.port());
    waiting.send(head(600));  // nothing of its body yet: nothing held
    std::this_thread::sleep_for(100ms);
    {
        Client c(server.port());
        c.send(head(300) + std::string(300, 's'));
        expect_echo(c, 300, "declared length within the bound");
    }
    {
        Client c(server.port());
        c.send(head(600) + std::string(600, 'p'));
        expect_refused(c, "body past the bound");
    }
    {
        Client c(server.port());
        c.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n100\r\n" + std::string(256, 'c') +
               "\r\n");
        std::this_thread::sleep_for(50ms);
        c.send("100\r\n" + std::string(256, 'c') + "\r\n0\r\n\r\n");
        expect_refused(c, "chunks past the bound");
    }
    holder.send(std::string(500, 'h'));
    expect_echo(holder, 600, "the holder");
    waiting.send(std::string(600, 'w'));
    expect_echo(waiting, 600, "the head that waited");
    for (int i = 0; i < 2; ++i) {  // what the finished requests held is free again
        Client c(server.port());
        c.send(head(900) + std::string(900, 'a'));
        expect_echo(c, 900, "after the others ended");
    }
}

// A request whose head and body arrive in separate pieces, and one that waits for the interim
// "100 Continue" before it sends its body, are read whole.
TEST(HttpServer, RequestsInPiecesAndContinueExpectation) {
    TestServer server(test_routes());
    {
        Client c(server.port());
        const std::string body(3000, 'p');
        const std::string raw = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3000\r\n\r\n" + body;
        std::size_t from = 0;
        for (std::size_t cut : {std::size_t{7}, std::size_t{40}, std::size_t{1500}, raw.size()}) {
            c.send(raw.substr(from, cut - from));  // inside the request line, the head, the body
            from = cut;
            std::this_thread::sleep_for(30ms);
        }
        auto r = c.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->result_int(), 200u);
        EXPECT_TRUE(r->body() == body);
    }
    {
        Client c(server.port());
        c.send("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
        auto interim = c.read();
        ASSERT_TRUE(interim);
        EXPECT_EQ(interim->result_int(), 100u);
        c.send("hello");
        auto r = c.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body(), "hello");
    }
}

// The head time-out bounds a whole request from its first byte, head and body, however it
// arrives: a request not whole in time is answered 408 and its connection closed. A kept
// connection that waits that long for its next request is closed without an answer.
TEST(HttpServer, RequestsNotWholeWithinTheHeadTimeoutAreAnswered408AndClosed) {
    ServerOptions options;
    options.head_timeout = 400ms;
    TestServer server(test_routes(), options);
    struct Case {
        std::string name;
        std::string first;    // sent at once
        std::string trickle;  // then one byte at a time, 60 ms apart, as long as it lasts
        bool answered;        // a 408 is due
    };
    const std::string post = "POST /echo HTTP/1.1\r\nHost: x\r\n";
    const std::vector<Case> cases = {
        {"incomplete head", "GET /hello HTTP/1.1\r\nHost:", "", true},
        {"head trickled", "G", "ET /hello HTTP/1.1\r\nHost: x\r\nX-A: " + std::string(100, 'a'), true},
        {"body never sent", post + "Content-Length: 10\r\n\r\n", "", true},
        {"body trickled", post + "Content-Length: 100\r\n\r\n", std::string(99, 'b'), true},
        {"chunks trickled", post + "Transfer-Encoding: chunked\r\n\r\n", std::string(50, '1') + "\r\nx", true},
        {"continue, body never sent", post + "Expect: 100-continue\r\nContent-Length: 5\r\n\r\n", "", true},
        {"kept connection idle", get_request("/hello"), "", false},
    };
    for (const auto& c : cases) {
        Client client(server.port());
        const auto start = std::chrono::steady_clock::now();
        client.send(c.first);
        bool refused_a_byte = false;
        for (char byte : c.trickle) {
            std::this_thread::sleep_for(60ms);
            if (client.readable_now() || !client.try_send(std::string(1, byte))) {
                refused_a_byte = true;
                break;
            }
        }
        EXPECT_TRUE(c.trickle.empty() || refused_a_byte) << c.name << ": read past its deadline";
        if (c.name.starts_with("continue")) {
            auto interim = client.read();
            ASSERT_TRUE(interim) << c.name;
            EXPECT_EQ(interim->result_int(), 100u) << c.name;
        }
        if (!c.answered) {
            auto answer = client.read();
            ASSERT_TRUE(answer) << c.name;
            EXPECT_EQ(answer->result_int(), 200u) << c.name;
        }
        auto r = client.read();
        const auto waited = std::chrono::steady_clock::now() - start;
        if (c.answered) {
            // A trickled byte may meet the closing connection and reset it, losing the answer.
            if (r || c.trickle.empty()) {
                ASSERT_TRUE(r) << c.name;
                EXPECT_EQ(r->result_int(), 408u) << c.name;
                EXPECT_EQ((*r)["connection"], "close") << c.name;
            }
        } else {
            EXPECT_FALSE(r) << c.name;
        }
        EXPECT_TRUE(client.closed_by_peer()) << c.name;
        EXPECT_GE(waited, 350ms) << c.name;
    }
}

// While accepting fails (no descriptor left), the listener tries again every 50 ms: a line
// at the first failure, then at most one a second with the failures since the line before.
TEST(HttpServer, AcceptFailuresAreReportedOnceASecondWithTheirCount) {
    AcceptFailureReport report;
    const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    std::vector<std::pair<std::chrono::milliseconds, std::string>> lines;
    for (std::chrono::milliseconds at{0}; at <= 3500ms; at += 50ms)
        if (auto line = report.failed("Too many open files", start + at)) lines.emplace_back(at, *line);
    const std::vector<std::pair<std::chrono::milliseconds, std::string>> expected = {
        {0ms, "Accept failed: Too many open files"},
        {1000ms, "Accept failed: Too many open files (20 times since the last report)"},
        {2000ms, "Accept failed: Too many open files (20 times since the last report)"},
        {3000ms, "Accept failed: Too many open files (20 times since the last report)"},
    };
    EXPECT_EQ(lines, expected);
    // After a quiet spell the next failure is reported at once, counting the unreported ones.
    auto later = report.failed("Too many open files", start + 10s);
    ASSERT_TRUE(later);
    EXPECT_EQ(*later, "Accept failed: Too many open files (11 times since the last report)");
}

TEST(HttpServer, Http2PriorKnowledgeGivesTheSameAnswers) {
    TestServer server(test_routes());
    std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    auto h2 = curl({"--http2-prior-knowledge", "-i", base + "/hello"});
    ASSERT_EQ(h2.exit_status, 0) << h2.err;
    EXPECT_NE(h2.out.find("HTTP/2 200"), std::string::npos) << h2.out;
    EXPECT_NE(h2.out.find("content-type: text/plain; charset=utf-8"), std::string::npos);
    EXPECT_NE(h2.out.find("hello HTTP/2.0"), std::string::npos);

    auto nope = curl({"--http2-prior-knowledge", "-o", "/dev/null", "-w", "%{http_code} %{size_download}", base + "/nope"});
    EXPECT_EQ(nope.out, "404 0");

    // (curl 7.88 cannot reuse a prior-knowledge connection, so each request has its own.)
    auto echo = curl({"--http2-prior-knowledge", "-w", "|%{http_code}", "--data-binary", "abc", base + "/echo"});
    EXPECT_EQ(echo.out, "abc|200");
    quelm_testing::TempDir dir;
    {
        std::ofstream f(dir / "big");
        f << std::string(2 * 1024 * 1024 + 1, 'x');
    }
    auto big = curl({"--http2-prior-knowledge", "-w", "|%{http_code}", "--data-binary", "@" + (dir / "big").string(),
                     base + "/echo", "-o", "/dev/null"});
    EXPECT_EQ(big.out, "|413");  // over the 2 MiB the server keeps

    // An answer far larger than one write batch and the socket buffer.
    const std::size_t size = 3 * 1024 * 1024;
    auto large = curl({"--http2-prior-knowledge", base + "/big/" + std::to_string(size)});
    EXPECT_EQ(large.out.size(), size);
    EXPECT_TRUE(large.out == patterned(size));

    auto head = curl({"--http2-prior-knowledge", "-I", base + "/hello"});
    EXPECT_NE(head.out.find("content-length: 14"), std::string::npos) << head.out;

    auto http1 = curl({"-i", base + "/hello"});
    EXPECT_NE(http1.out.find("HTTP/1.1 200"), std::string::npos);
}

TEST(HttpServer, ServesOnUnixSocket) {
    quelm_testing::TempDir dir;
    std::string path = (dir / "s.sock").string();
    TestServer server(test_routes(), {}, path);
    for (const char* flag : {"--http1.1", "--http2-prior-knowledge"}) {
        auto r = curl({flag, "--unix-socket", path, "http://localhost/hello"});
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(r.out.substr(0, 6), "hello ") << flag;
    }
}

// A runtime torn down while its server still accepts takes the accepting along: nothing is
// left listening on the socket (it refuses the next connection) and the teardown returns.
TEST(HttpServer, RuntimeTornDownWithoutAStopLeavesNothingAccepting) {
    quelm_testing::TempDir dir;
    const std::string path = (dir / "s.sock").string();
    Server server(test_routes());
    {
        asio::io_context ioc;
        auto work = asio::make_work_guard(ioc);
        asio::steady_timer never(ioc, asio::steady_timer::time_point::max());
        auto wait_forever = [&]() -> asio::awaitable<void> { co_await never.async_wait(asio::as_tuple(asio::use_awaitable)); };
        asio::co_spawn(ioc, server.serve(ListenSocket{ListenSocket::Kind::Unix, listen_unix(path)}, wait_forever()),
                       asio::detached);
        std::thread runner([&] { ioc.run(); });
        auto r = curl({"--unix-socket", path, "http://localhost/hello"});
        EXPECT_EQ(r.out.substr(0, 6), "hello ") << r.err;
        ioc.stop();
        runner.join();
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
}

TEST(HttpServer, StopLetsRunningRequestsFinishAndClosesIdleConnections) {
    TestServer server(test_routes());
    Client idle(server.port());
    idle.send(get_request("/hello"));
    ASSERT_TRUE(idle.read());  // now an idle keep-alive connection

    std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    const int started = slow_started.load();
    auto slow1 = std::async(std::launch::async, [&] { return curl({"-i", base + "/slow/2000"}); });
    auto slow2 = std::async(std::launch::async,
                            [&] { return curl({"--http2-prior-knowledge", "-i", base + "/slow/2000"}); });
    ASSERT_TRUE(quelm_testing::eventually([&] { return slow_started.load() == started + 2; }));
    server.stop();
    EXPECT_TRUE(idle.closed_by_peer());
    EXPECT_FALSE(server.wait_stopped(100ms));  // the slow requests are still running
    auto r1 = slow1.get();
    auto r2 = slow2.get();
    EXPECT_NE(r1.out.find("slow done"), std::string::npos) << r1.out << r1.err;
    EXPECT_NE(r2.out.find("slow done"), std::string::npos) << r2.out << r2.err;
    EXPECT_NE(r1.out.find("connection: close"), std::string::npos) << r1.out;
    ASSERT_TRUE(server.wait_stopped(5s));
    EXPECT_TRUE(server.result());
    // No new connection is accepted.
    auto after = curl({base + "/hello"});
    EXPECT_NE(after.exit_status, 0);
}

TEST(HttpServer, StopCutsOffRequestsThatOutlastTheDrainTime) {
    ServerOptions options;
    options.drain_timeout = 300ms;
    TestServer server(test_routes(), options);
    Client c(server.port());
    c.send(get_request("/slow/20000"));
    std::this_thread::sleep_for(200ms);
    auto start = std::chrono::steady_clock::now();
    server.stop();
    EXPECT_FALSE(c.read());
    ASSERT_TRUE(server.wait_stopped(5s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

}  // namespace
}  // namespace quelm_server::testing
