// Connection upgrade: the 101 answer, the hand-over of the raw connection with the bytes
// read past the head, and the ways it fails.
#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>

#include "http_test_server.hpp"
#include "quelm/server/upgrade.hpp"
#include "quelm/testing/support.hpp"

namespace quelm_server::testing {
namespace {

using namespace std::chrono_literals;

// Echoes every byte of the upgraded connection back, the buffered ones first.
template <typename Socket>
asio::awaitable<void> echo(Socket& socket, std::string buffered) {
    // `buffered` is taken by value and lives in the coroutine frame, so it outlasts the write. The
    // socket is only referred to: the caller must keep it alive until the echo ends.
    if (!buffered.empty()) co_await asio::async_write(socket, asio::buffer(buffered), asio::as_tuple(asio::use_awaitable));
    char buf[4096];
    while (true) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        // The client's close arrives here as an error as well, and is the usual way out of the
        // loop.
        if (ec) co_return;
        co_await asio::async_write(socket, asio::buffer(buf, n), asio::as_tuple(asio::use_awaitable));
    }
}

// Filled by coroutines on the server's threads and read by the test's thread, hence the mutex.
// Successful waits leave no trace, so an empty list means that no wait has failed so far.
struct Outcomes {
    std::mutex mutex;
    std::vector<std::string> failures;  // texts of failed waits
    void add(std::string text) {
        std::lock_guard lock(mutex);
        failures.push_back(std::move(text));
    }
    // Returns a copy, so the caller can sort or walk it without holding the lock.
    std::vector<std::string> get() {
        std::lock_guard lock(mutex);
        return failures;
    }
};

// Both routes take the pending upgrade, leave a detached coroutine waiting for it and then answer:
// "/switch" with 101, so that the wait yields the connection, "/refuse" with 403, so that it
// fails. The shared pointer keeps the outcomes alive for waits that go on after their handler has
// returned.
Router upgrade_routes(std::shared_ptr<Outcomes> outcomes) {
    Router r;
    r.route("GET", "/switch", [outcomes](Request req) -> asio::awaitable<Response> {
        OnUpgrade pending = OnUpgrade::take(req);
        auto exec = co_await asio::this_coro::executor;
        // The wait gets a coroutine of its own because the hand-over follows the answer, and the
        // answer exists only once this handler has returned.
        asio::co_spawn(
            exec,
            [pending, outcomes]() -> asio::awaitable<void> {
                auto stream = co_await pending.wait(2000ms);
                if (!stream) {
                    outcomes->add(stream.error().text);
                    co_return;
                }
                // These are bytes the server had already read beyond the request head; they are no
                // longer in the socket, so they are passed along and echoed first.
                std::string buffered = std::move(stream->buffered);
                // The visit instantiates echo for each socket type the variant can hold. It only
                // creates the awaitable; the echo runs under the co_await, while `stream`, and
                // with it the socket, stays in this coroutine's frame.
                co_await std::visit([&](auto& socket) { return echo(socket, std::move(buffered)); }, stream->socket);
            },
            asio::detached);
        Response res;
        res.status = 101;
        // The test compares the start of the head literally, so the spelling, letter case and
        // order of these three fields matter.
        res.headers.add("upgrade", "echo");
        res.headers.add("connection", "upgrade");
        res.headers.add("x-after", "1");
        co_return res;
    });
    r.route("GET", "/refuse", [outcomes](Request req) -> asio::awaitable<Response> {
        OnUpgrade pending = OnUpgrade::take(req);
        auto exec = co_await asio::this_coro::executor;
        asio::co_spawn(
            exec,
            [pending, outcomes]() -> asio::awaitable<void> {
                auto stream = co_await pending.wait(2000ms);
                if (!stream) outcomes->add(stream.error().text);
            },
            asio::detached);
        co_return Response::text(403, "no");
    });
    return r;
}

// Reads until `want` bytes arrived (or the peer closed).
std::string read_exactly(asio::ip::tcp::socket& socket, std::size_t want) {
    std::string out(want, '\0');
    boost::system::error_code ec;
    // Returns when the buffer is full or on an error, so a connection closed early gives a short
    // string and a failed comparison rather than an exception.
    std::size_t n = asio::read(socket, asio::buffer(out), ec);
    out.resize(n);
    return out;
}

// Reads one byte at a time so that nothing behind the blank line is taken: bytes of the new
// protocol stay in the socket for read_exactly. If the connection ends first, the part read so far
// is returned.
std::string read_head(asio::ip::tcp::socket& socket) {
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos) {
        boost::system::error_code ec;
        if (socket.read_some(asio::buffer(&c, 1), ec) != 1) break;
        head += c;
    }
    return head;
}

// Uses a bare socket instead of Client, whose buffer could swallow echoed bytes that arrive
// together with the head.
TEST(HttpUpgrade, SwitchingAnswerHandsOverTheConnectionWithTheBytesPastTheHead) {
    auto outcomes = std::make_shared<Outcomes>();
    ServerOptions options;
    // Shorter than the 500 ms pause below, so a time-out still running on the handed-over
    // connection would cut it before the next write.
    options.head_timeout = 300ms;
    TestServer server(upgrade_routes(outcomes), options);
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(server.port())});
    // The first bytes of the new protocol travel in the same write as the head.
    asio::write(socket, asio::buffer(get_request("/switch", "Upgrade: echo\r\nConnection: Upgrade\r\n") + "early"));
    std::string head = read_head(socket);
    // rfind with position 0 matches only at the very start, which makes this a prefix test.
    EXPECT_EQ(head.rfind("HTTP/1.1 101 Switching Protocols\r\nupgrade: echo\r\nconnection: upgrade\r\nx-after: 1\r\n", 0), 0u)
        << head;
    EXPECT_EQ(head.find("content-length"), std::string::npos);
    EXPECT_EQ(head.find("connection: close"), std::string::npos);
    EXPECT_EQ(read_exactly(socket, 5), "early");

    // Past the head time-out, and HTTP-looking bytes are only bytes now.
    std::this_thread::sleep_for(500ms);
    const std::string more = get_request("/switch");
    asio::write(socket, asio::buffer(more));
    // A server still parsing HTTP here would answer with a second 101 head instead of these same
    // bytes.
    EXPECT_EQ(read_exactly(socket, more.size()), more);
    EXPECT_TRUE(outcomes->get().empty());

    // The server's stop does not wait for (nor cut) the handed-over connection.
    server.stop();
    EXPECT_TRUE(server.wait_stopped(5s));
    // serve has returned, but the context's threads run until the TestServer is destroyed, so the
    // echo coroutine still answers.
    asio::write(socket, asio::buffer(std::string("still")));
    EXPECT_EQ(read_exactly(socket, 5), "still");
}

// Covers the Unix alternative of the socket variant. The request has an Upgrade field but no
// Connection field, and the switch is still expected.
TEST(HttpUpgrade, OnUnixSocket) {
    quelm_testing::TempDir dir;
    auto outcomes = std::make_shared<Outcomes>();
    const std::string path = (dir / "s.sock").string();
    TestServer server(upgrade_routes(outcomes), {}, path);
    asio::io_context io;
    asio::local::stream_protocol::socket socket(io);
    socket.connect(asio::local::stream_protocol::endpoint(path));
    asio::write(socket, asio::buffer(get_request("/switch", "Upgrade: echo\r\n")));
    std::string got;
    char buf[512];
    while (got.find("\r\n\r\n") == std::string::npos) {
        boost::system::error_code ec;
        // Reading in blocks loses nothing here: the client has sent nothing past its head, so the
        // echo has nothing to send yet.
        std::size_t n = socket.read_some(asio::buffer(buf), ec);
        if (ec) break;
        got.append(buf, n);
    }
    EXPECT_EQ(got.rfind("HTTP/1.1 101", 0), 0u);
    asio::write(socket, asio::buffer(std::string("unix")));
    std::string back(4, '\0');
    // This overload throws if the connection ends before all four bytes have come, which fails the
    // test.
    asio::read(socket, asio::buffer(back));
    EXPECT_EQ(back, "unix");
}

TEST(HttpUpgrade, OtherAnswersKeepTheConnectionAndFailTheWait) {
    auto outcomes = std::make_shared<Outcomes>();
    TestServer server(upgrade_routes(outcomes));
    Client c(server.port());
    c.send(get_request("/refuse", "Upgrade: echo\r\nConnection: Upgrade\r\n"));
    auto res = c.read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 403);
    // Keep-alive goes on as usual.
    c.send(get_request("/refuse"));
    auto again = c.read();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->result_int(), 403);
    // The failures are recorded by detached coroutines, possibly after the answer has reached the
    // client, so this polls for up to a second (100 times 10 ms).
    for (int i = 0; i < 100 && outcomes->get().size() < 2; ++i) std::this_thread::sleep_for(10ms);
    // The two waits end on their own threads, in either order.
    auto failures = outcomes->get();
    // Sorting puts "connection ..." before "the request ...", whichever wait ended first.
    std::sort(failures.begin(), failures.end());
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[0], "connection upgrade is not available");  // no "upgrade" header
    EXPECT_EQ(failures[1], "the request was answered without switching protocols");
}

TEST(HttpUpgrade, HttpTwoRefusesTheSwitch) {
    auto outcomes = std::make_shared<Outcomes>();
    TestServer server(upgrade_routes(outcomes));
    // The stream is reset with HTTP_1_1_REQUIRED (curl then tries again over HTTP/1.1,
    // without an upgrade header).
    auto r = quelm_testing::run_program(
        "/usr/bin/curl", {"-s", "-S", "--max-time", "10", "--http2-prior-knowledge", "-v", "-o", "/dev/null",
                          "http://127.0.0.1:" + std::to_string(server.port()) + "/switch"});
    // The verbose log goes to standard error, and this is where curl names the reset code.
    EXPECT_NE(r.err.find("HTTP_1_1_REQUIRED"), std::string::npos) << r.err;
    for (int i = 0; i < 100 && outcomes->get().empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(outcomes->get().empty());
    // The retry can add a second failure with the same text, so each entry is checked and their
    // number is not.
    for (const auto& failure : outcomes->get()) EXPECT_EQ(failure, "connection upgrade is not available");
}

TEST(HttpUpgrade, WaitTimesOutAndALateConnectionIsClosed) {
    auto outcomes = std::make_shared<Outcomes>();
    Router r;
    // Waiting inside the handler can only time out: the answer is written after it returns.
    r.route("GET", "/late", [outcomes](Request req) -> asio::awaitable<Response> {
        OnUpgrade pending = OnUpgrade::take(req);
        auto started = std::chrono::steady_clock::now();
        auto stream = co_await pending.wait(100ms);
        // The text is recorded only if the wait failed by time-out and really lasted 100 ms; an
        // early return would leave the list one entry short.
        if (!stream && stream.error().kind == UpgradeError::Kind::TimedOut &&
            std::chrono::steady_clock::now() - started >= 100ms)
            outcomes->add(stream.error().text);
        // A pending upgrade can be waited for once: the second wait reports it as taken even
        // though the first got no connection.
        auto again = co_await pending.wait(100ms);
        if (!again) outcomes->add(again.error().text);
        Response res;
        // Still switches protocols, though nobody waits for the connection any more; the client
        // should then see the 101 head followed by the end of the stream.
        res.status = 101;
        co_return res;
    });
    TestServer server(std::move(r));
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(server.port())});
    asio::write(socket, asio::buffer(get_request("/late", "Upgrade: x\r\n")));
    EXPECT_EQ(read_head(socket).rfind("HTTP/1.1 101", 0), 0u);
    char c;
    boost::system::error_code ec;
    socket.read_some(asio::buffer(&c, 1), ec);
    EXPECT_EQ(ec, asio::error::eof);
    // No polling or sorting is needed: one handler adds both texts in order, before its answer can
    // be written.
    EXPECT_EQ(outcomes->get(), (std::vector<std::string>{"deadline has elapsed", "connection upgrade already taken"}));
}

}  // namespace
}  // namespace quelm_server::testing
