// Our WebSocket codec against Beast's implementation in both roles, and the frames it refuses.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "quelm/server/websocket.hpp"

namespace quelm_server::websocket {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using Socket = asio::local::stream_protocol::socket;
using Kind = Message::Kind;

// The i / 251 term shifts the sequence by one every 251 bytes, so it does not simply repeat every
// 256: index 0 gives 0, while index 256 gives 256 * 131 + 1, whose low byte is 1. A piece that
// lands 256 bytes off, or two pieces swapped, therefore fails the comparison. The result depends
// on the size alone, so both ends can build the expected bytes themselves.
std::string patterned(std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
    return out;
}

// Runs `a` and `b` on one io_context until both are done.
void run_both(asio::io_context& io, std::function<asio::awaitable<void>()> a, std::function<asio::awaitable<void>()> b) {
    // The coroutines are lambdas whose captures live in the closure, not in the coroutine frame.
    // The parameters a and b keep those closures alive until this function returns, which is after
    // io.run() has finished both.
    auto fa = asio::co_spawn(io, a(), asio::use_future);
    auto fb = asio::co_spawn(io, b(), asio::use_future);
    io.run();
    // get() rethrows what a coroutine threw, so a failed socket operation fails the test. When
    // both threw, the first one's exception is the one reported.
    fa.get();
    fb.get();
}

// Runs `a` on `io` until it is done.
void run_one(asio::io_context& io, std::function<asio::awaitable<void>()> a) {
    auto f = asio::co_spawn(io, a(), asio::use_future);
    // run() leaves the context stopped once its work is gone, and a second run() without a restart
    // would return at once. Each test therefore gives a context a single run.
    io.run();
    f.get();
}

// The socket is taken by value and moved on, so the stream owns it and the caller's variable is
// left moved-from.
std::unique_ptr<ByteStream> wrap(Socket socket) { return std::make_unique<AsioByteStream<Socket>>(std::move(socket)); }

// Our client's opening handshake, written by hand; the answer's extra bytes stay buffered.
asio::awaitable<Connection*> client_handshake(Socket& socket, std::unique_ptr<Connection>& out) {
    // The key is the sample from the WebSocket standard, so the accept value checked below is a
    // known constant and does not depend on our own accept_key.
    std::string request =
        "GET /ws HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
    beast::flat_buffer buffer;
    beast::http::response<beast::http::empty_body> response;
    co_await beast::http::async_read(socket, buffer, response, asio::use_awaitable);
    // The checks in coroutines are EXPECT and not ASSERT: a failing ASSERT runs a plain return
    // statement, which a coroutine may not contain.
    EXPECT_EQ(response.result_int(), 101);
    EXPECT_EQ(response[beast::http::field::sec_websocket_accept], "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    // The read may take in more than the response header. Those bytes are the start of the frame
    // stream and can't be read from the socket again, so they go to the connection; dropping them
    // would make it start in the middle of a frame.
    std::string rest(static_cast<const char*>(buffer.data().data()), buffer.size());
    // From here the connection owns the socket, and the caller's reference names a moved-from
    // object. The returned pointer is a shortcut to what `out` owns and is valid while `out` holds
    // it.
    out = std::make_unique<Connection>(wrap(std::move(socket)), Role::Client, std::move(rest));
    co_return out.get();
}

// The sizes sit on both sides of the changes in the length field: 125 is the last that fits the
// 7-bit form, 126 to 65535 take two more bytes, and 65536 upwards take eight. 126 and 127 are also
// the marker values for the longer forms. The connections in the echo tests use their default
// limits, which must admit the 8 MiB entry.
const std::size_t kSizes[] = {0, 1, 125, 126, 127, 65535, 65536, 70000, 8 * 1024 * 1024};

TEST(WebSocketCodec, AcceptValueAndHeaderLengthForms) {
    EXPECT_EQ(accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    // Just the header is written, so a length such as 1 << 40 costs no memory.
    for (std::uint64_t length : {0ull, 125ull, 126ull, 65535ull, 65536ull, (1ull << 40)}) {
        for (bool masked : {false, true}) {
            std::uint8_t out[kMaxHeaderSize];
            std::array<std::uint8_t, 4> mask{1, 2, 3, 4};
            std::size_t n = write_header(out, false, Opcode::Binary, length, masked ? &mask : nullptr);
            std::string_view bytes(reinterpret_cast<const char*>(out), n);
            // Every proper prefix of a header must parse as success with no value, meaning that
            // more bytes are needed. That differs from the failures at the end of this test, where
            // the result itself is false. A parser that mixed the two up would reject a header
            // split between two socket reads.
            for (std::size_t cut = 0; cut < n; ++cut) {
                auto partial = parse_header(bytes.substr(0, cut));
                ASSERT_TRUE(partial);
                EXPECT_FALSE(*partial);
            }
            auto h = parse_header(bytes);
            ASSERT_TRUE(h && *h);
            EXPECT_EQ((*h)->length, length);
            EXPECT_EQ((*h)->size, n);
            EXPECT_EQ((*h)->masked, masked);
            EXPECT_FALSE((*h)->fin);
            if (masked) {
                EXPECT_EQ((*h)->mask, mask);
            }
        }
    }
    // Lengths not in their shortest form, and the 64th bit.
    EXPECT_FALSE(parse_header(std::string("\x82\x7e\x00\x7d", 4)));
    // The marker 127 announces eight length bytes, but they hold 65535, which fits the two-byte
    // form. The string sizes are passed explicitly because the zero bytes would otherwise end the
    // literal.
    EXPECT_FALSE(parse_header(std::string("\x82\x7f\x00\x00\x00\x00\x00\x00\xff\xff", 10)));
    EXPECT_FALSE(parse_header(std::string("\x82\x7f\x80\x00\x00\x00\x00\x00\x00\x00", 10)));
}

TEST(WebSocketCodec, MaskingAtAnyOffsetEqualsBytewiseXor) {
    const std::array<std::uint8_t, 4> mask{0x11, 0x22, 0x33, 0x44};
    // Sizes that end in each of the loops' tails: bytes, words, blocks of four words.
    for (std::size_t size : {7u, 37u, 45u, 103u}) {
        const std::string data = patterned(size);
        // The offset is the position of the first byte within the payload, so that a payload
        // masked in pieces keeps its place in the key. With offset 3 the first byte meets mask[3],
        // 0x44, and the next one mask[0], 0x11; offset 5 must act like offset 1.
        for (std::uint64_t offset : {0u, 1u, 2u, 3u, 5u}) {
            std::string masked = data;
            apply_mask(masked.data(), masked.size(), mask, offset);
            for (std::size_t i = 0; i < data.size(); ++i)
                ASSERT_EQ(static_cast<std::uint8_t>(masked[i]), static_cast<std::uint8_t>(data[i]) ^ mask[(offset + i) % 4])
                    << size << " " << offset << " " << i;
        }
    }
}

TEST(WebSocketConnection, ClientRoleAgainstBeastServerEchoesEveryLengthAndFragmentsArriveWhole) {
    asio::io_context io;
    Socket ours(io), theirs(io);
    asio::local::connect_pair(ours, theirs);
    run_both(
        io, [&]() -> asio::awaitable<void> {
            std::unique_ptr<Connection> owned;
            Connection* c = co_await client_handshake(ours, owned);
            for (std::size_t size : kSizes) {
                // The expected payload is generated again below instead of being taken from m, so
                // the check does not depend on what write() leaves in the message.
                Message m{Kind::Binary, patterned(size), {}};
                EXPECT_TRUE(co_await c->write(m));
                auto back = co_await c->read();
                // A read has three outcomes: an error (the outer value is false), the end of the
                // stream (success with nothing inside) and a message. Both levels are tested
                // before the message is used.
                EXPECT_TRUE(back && *back);
                if (!back || !*back) co_return;
                EXPECT_EQ((*back)->kind, Kind::Binary);
                EXPECT_EQ((*back)->payload, patterned(size)) << size;
            }
            Message text{Kind::Text, "Grüße, 世界 🙂", {}};
            EXPECT_TRUE(co_await c->write(text));
            auto t = co_await c->read();
            EXPECT_EQ((*t)->kind, Kind::Text);
            EXPECT_EQ((*t)->payload, "Grüße, 世界 🙂");
            // Beast answers our ping with a pong of the same payload.
            Message ping{Kind::Ping, "are you there", {}};
            EXPECT_TRUE(co_await c->write(ping));
            // Beast sends the pong from within its pending async_read, so the echo loop on the
            // other side does not see the ping and sends nothing of its own for it.
            auto pong = co_await c->read();
            EXPECT_EQ((*pong)->kind, Kind::Pong);
            EXPECT_EQ((*pong)->payload, "are you there");
            // The server's fragmented message with a ping between its fragments.
            Message go{Kind::Text, "fragments", {}};
            EXPECT_TRUE(co_await c->write(go));
            // The ping arrives after the first 100000 bytes of the fragmented message, and must be
            // handed out at once while the unfinished message is kept. The next read then returns
            // the three fragments joined, 300000 bytes, as one binary message.
            auto between = co_await c->read();
            EXPECT_EQ((*between)->kind, Kind::Ping);
            EXPECT_EQ((*between)->payload, "mid");
            auto whole = co_await c->read();
            EXPECT_EQ((*whole)->kind, Kind::Binary);
            EXPECT_EQ((*whole)->payload, patterned(300000));
            Message bye = Message::close(1000, "done");
            EXPECT_TRUE(co_await c->write(bye));
            // The closing order is fixed: Beast answers our close frame with one of the same code,
            // and its stream ends after that. The close therefore arrives as a message first, and
            // the end shows up on the read that follows.
            auto answer = co_await c->read();
            EXPECT_EQ((*answer)->kind, Kind::Close);
            EXPECT_EQ((*answer)->code, 1000);
            auto end = co_await c->read();
            EXPECT_TRUE(end && !*end);  // the server closed the stream
        },
        [&]() -> asio::awaitable<void> {
            beast::websocket::stream<Socket> ws(std::move(theirs));
            co_await ws.async_accept(asio::use_awaitable);
            while (true) {
                beast::flat_buffer buffer;
                // as_tuple turns the error into a value. The close from the client ends this loop
                // through ec, where a throw would come out of run_both and fail the test.
                auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
                if (ec) co_return;
                std::string got = beast::buffers_to_string(buffer.data());
                if (ws.got_text() && got == "fragments") {
                    ws.binary(true);
                    std::string all = patterned(300000);
                    // The first argument says whether the frame is the last of its message.
                    // Control frames may come between fragments, but another data message may not,
                    // so the three slices go out with nothing but the ping among them.
                    co_await ws.async_write_some(false, asio::buffer(all.data(), 100000), asio::use_awaitable);
                    co_await ws.async_ping("mid", asio::use_awaitable);
                    co_await ws.async_write_some(false, asio::buffer(all.data() + 100000, 100000), asio::use_awaitable);
                    co_await ws.async_write_some(true, asio::buffer(all.data() + 200000, 100000), asio::use_awaitable);
                    continue;
                }
                // The text or binary setting stays on the stream for later writes, so it is set
                // again for each echo; otherwise an answer would carry the kind of the message
                // before it.
                ws.text(ws.got_text());
                co_await ws.async_write(buffer.data(), asio::use_awaitable);
            }
        });
}

TEST(WebSocketConnection, ServerRoleAgainstBeastClient) {
    asio::io_context io;
    Socket ours(io), theirs(io);
    asio::local::connect_pair(ours, theirs);
    run_both(
        io, [&]() -> asio::awaitable<void> {
            beast::flat_buffer buffer;
            beast::http::request<beast::http::empty_body> request;
            co_await beast::http::async_read(ours, buffer, request, asio::use_awaitable);
            std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                 "Sec-WebSocket-Accept: " +
                                 accept_key(std::string(request[beast::http::field::sec_websocket_key])) + "\r\n\r\n";
            co_await asio::async_write(ours, asio::buffer(answer), asio::use_awaitable);
            // The client's bytes that came along with its request are handed over here, as in
            // client_handshake, so no early frame is lost.
            std::string rest(static_cast<const char*>(buffer.data().data()), buffer.size());
            Connection c(wrap(std::move(ours)), Role::Server, std::move(rest));
            while (true) {
                auto m = co_await c.read();
                EXPECT_TRUE(m && *m);
                if (!m || !*m) co_return;
                if ((*m)->kind == Kind::Close) {
                    EXPECT_EQ((*m)->code, 1001);
                    EXPECT_EQ((*m)->payload, "going");
                    // The answer repeats the code without the reason. Returning afterwards
                    // destroys the connection together with our end of the socket.
                    Message echo = Message::close((*m)->code);
                    EXPECT_TRUE(co_await c.write(echo));
                    co_return;
                }
                EXPECT_TRUE(co_await c.write(**m));
            }
        },
        [&]() -> asio::awaitable<void> {
            beast::websocket::stream<Socket> ws(std::move(theirs));
            co_await ws.async_handshake("localhost", "/", asio::use_awaitable);
            ws.binary(true);
            for (std::size_t size : kSizes) {
                std::string out = patterned(size);
                co_await ws.async_write(asio::buffer(out), asio::use_awaitable);
                beast::flat_buffer buffer;
                co_await ws.async_read(buffer, asio::use_awaitable);
                EXPECT_EQ(beast::buffers_to_string(buffer.data()), out) << size;
            }
            co_await ws.async_close(beast::websocket::close_reason(beast::websocket::close_code::going_away, "going"), asio::use_awaitable);
            // reason() holds what the peer's close frame carried, so this 1001 is the one our side
            // sent back and not the argument of async_close.
            EXPECT_EQ(ws.reason().code, 1001);
        });
}

// Raw client frames, masked with a zero mask (the payload stays readable).
std::string frame(std::uint8_t first, std::string payload, bool masked = true) {
    std::string out(1, static_cast<char>(first));
    std::uint8_t head[kMaxHeaderSize];
    std::array<std::uint8_t, 4> zero{};
    std::size_t n = write_header(head, true, Opcode::Binary, payload.size(), masked ? &zero : nullptr);
    // write_header supplies the length and mask fields; its own first byte is skipped because
    // `first` already stands in its place.
    out.append(reinterpret_cast<const char*>(head) + 1, n - 1);
    return out + payload;
}

// A server connection on a socket whose peer wrote `bytes` and closed it.
std::unique_ptr<Connection> server_reading(asio::io_context& io, const std::string& bytes) {
    Socket ours(io), theirs(io);
    asio::local::connect_pair(ours, theirs);
    asio::write(theirs, asio::buffer(bytes));
    theirs.close();
    return std::make_unique<Connection>(wrap(std::move(ours)), Role::Server);
}

TEST(WebSocketConnection, RefusedFramesAreReadErrors) {
    struct Row {
        const char* name;
        std::string bytes;
        Error::Kind kind;
        int good_messages;  // read before the error
    };
    // In the first byte 0x80 marks the final fragment, 0x40 is a reserved bit and the low four
    // bits are the opcode, so 0xc2 is a final binary frame with a reserved bit set and 0x09 is a
    // ping that is not final. Close payloads begin with a big-endian code: 03 ed is 1005, which
    // may not be sent in a frame, and 03 e8 is 1000.
    const Row rows[] = {
        {"unmasked client frame", frame(0x82, "x", false), Error::Kind::Protocol, 0},
        {"reserved bit", frame(0xc2, "x"), Error::Kind::Protocol, 0},
        {"unknown data opcode", frame(0x83, "x"), Error::Kind::Protocol, 0},
        {"unknown control opcode", frame(0x8b, ""), Error::Kind::Protocol, 0},
        {"fragmented ping", frame(0x09, ""), Error::Kind::Protocol, 0},
        {"control frame over 125", frame(0x89, std::string(126, 'p')), Error::Kind::Protocol, 0},
        {"continuation without a message", frame(0x80, "x"), Error::Kind::Protocol, 0},
        {"data frame inside a fragmented one", frame(0x02, "a") + frame(0x82, "b"), Error::Kind::Protocol, 0},
        {"text not UTF-8", frame(0x81, "\xc3\x28"), Error::Kind::Utf8, 0},
        {"text cut inside a character across fragments", frame(0x01, "\xe4\xb8") + frame(0x80, ""), Error::Kind::Utf8, 0},
        {"close code 1005", frame(0x88, std::string("\x03\xed", 2)), Error::Kind::Protocol, 0},
        {"close with one byte", frame(0x88, "x"), Error::Kind::Protocol, 0},
        {"close reason not UTF-8", frame(0x88, std::string("\x03\xe8\xff", 3)), Error::Kind::Utf8, 0},
        {"frame over the limit", frame(0x82, std::string(1025, 'f')), Error::Kind::Capacity, 0},
        {"message over the limit", frame(0x02, std::string(1000, 'a')) + frame(0x89, "") + frame(0x80, std::string(1000, 'b')),
         Error::Kind::Capacity, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        asio::io_context io;
        Socket ours(io), theirs(io);
        asio::local::connect_pair(ours, theirs);
        asio::write(theirs, asio::buffer(row.bytes));
        // The limits are 1500 bytes for a message and 1024 for a frame. The 1025-byte frame breaks
        // the second alone, while the two fragments of 1000 bytes each pass it and break the first
        // together. The peer stays open here, so the result comes from the frames and not from an
        // end of stream.
        Connection c(wrap(std::move(ours)), Role::Server, {}, Limits{1500, 1024});
        run_one(io, [&]() -> asio::awaitable<void> {
            // In the last row this is the ping between the two fragments: it is delivered before
            // the second fragment takes the message to 2000 bytes.
            for (int i = 0; i < row.good_messages; ++i) {
                auto m = co_await c.read();
                EXPECT_TRUE(m && *m);
            }
            auto m = co_await c.read();
            EXPECT_FALSE(m);
            if (!m) {
                EXPECT_EQ(m.error().kind, row.kind) << m.error().debug();
            }
        });
    }
}

TEST(WebSocketConnection, BufferedMessagesComeWithoutReadingUpToAFrameThatIsNotWhole) {
    asio::io_context io;
    Socket ours(io), theirs(io);
    asio::local::connect_pair(ours, theirs);
    // The frame is 5008 bytes long: 2 + 2 bytes of header and length, 4 of mask and 5000 of
    // payload. Its first 1000 bytes hold the whole header and 992 bytes of payload.
    const std::string last = frame(0x82, patterned(5000));
    asio::write(theirs, asio::buffer(frame(0x82, "one") + frame(0x89, "p") + frame(0x02, "fr") + frame(0x80, "ag") +
                                     last.substr(0, 1000)));
    Connection c(wrap(std::move(ours)), Role::Server);
    run_one(io, [&]() -> asio::awaitable<void> {
        auto none = co_await c.read_buffered();  // nothing read yet: no waiting either
        EXPECT_TRUE(none && !*none);
        // This read waits for the socket and has to bring in what follows the first frame as well:
        // 1032 bytes were written in all, and the buffered reads after it take nothing more from
        // the socket.
        auto first = co_await c.read();
        EXPECT_EQ((*first)->payload, "one");
        auto ping = co_await c.read_buffered();
        EXPECT_EQ((*ping)->kind, Kind::Ping);
        auto joined = co_await c.read_buffered();
        EXPECT_EQ((*joined)->payload, "frag");
        // An unfinished frame must give an empty success, neither an error nor a wait. Waiting
        // would hang the test, since the rest of the frame is written by this same coroutine
        // further down.
        auto partial = co_await c.read_buffered();
        EXPECT_TRUE(partial && !*partial);
        asio::write(theirs, asio::buffer(last.substr(1000)));
        // The 1000 bytes already taken in must have survived the empty result above, because the
        // peer sends just the remaining 4008.
        auto whole = co_await c.read();
        EXPECT_EQ((*whole)->payload, patterned(5000));
    });
}

TEST(WebSocketConnection, RecycledPayloadsCarryNothingOverIntoLaterMessages) {
    // Long messages first, so that later, shorter ones are read into storage that held more;
    // a fragmented one and a ping among them.
    std::vector<std::string> payloads;
    for (std::size_t size : {3000u, 2000u, 1000u, 16u, 15u, 1u, 0u, 17u, 4096u, 5000u, 2u}) payloads.push_back(patterned(size));
    std::string wire;
    for (const std::string& p : payloads) wire += frame(0x82, p);
    wire += frame(0x02, "frag") + frame(0x89, "ping") + frame(0x80, "ment");
    // Indexes 3 to 5 are the payloads of 16, 15 and 1 bytes, sent again after the fragmented
    // message.
    for (std::size_t i = 0; i < 3; ++i) wire += frame(0x82, payloads[i + 3]);
    asio::io_context io;
    auto reading = server_reading(io, wire);
    Connection& c = *reading;
    std::vector<std::string> got;
    run_one(io, [&]() -> asio::awaitable<void> {
        // Read as the relay does: the first of a batch waits, the rest are what is buffered;
        // each batch's payloads go back before the next.
        while (true) {
            auto first = co_await c.read();
            // The peer is closed, so the loop ends on the empty result once every frame has been
            // read. An error would end it too, and then show as missing entries in `got`.
            if (!first || !*first) break;
            std::vector<Message> batch;
            batch.push_back(std::move(**first));
            for (std::size_t n = 1; n < 4; ++n) {
                auto next = co_await c.read_buffered();
                if (!next || !*next) break;
                batch.push_back(std::move(**next));
            }
            // The payloads are copied out before recycle() takes the batch, since their storage
            // may be used again for the messages read next.
            for (const Message& m : batch) got.push_back(m.payload);
            c.recycle(batch);
        }
    });
    std::vector<std::string> expected = payloads;
    // The ping overtakes the message it interrupts: it is complete on arrival, while "fragment"
    // has to wait for its last piece.
    expected.push_back("ping");
    expected.push_back("fragment");
    for (std::size_t i = 0; i < 3; ++i) expected.push_back(payloads[i + 3]);
    EXPECT_EQ(got, expected);
}

TEST(WebSocketConnection, ABatchGoesOutInOrderMaskedWhetherCopiedOrNot) {
    asio::io_context io;
    Socket ours(io), theirs(io);
    asio::local::connect_pair(ours, theirs);
    std::vector<std::pair<bool, std::string>> received;  // text?, payload
    int pings = 0;
    // It stays empty unless the reading loop ended through an error, so the final comparison also
    // fails when no close was seen.
    std::optional<std::uint16_t> close_code;
    run_both(
        io, [&]() -> asio::awaitable<void> {
            std::unique_ptr<Connection> owned;
            Connection* c = co_await client_handshake(ours, owned);
            std::vector<Message> batch{{Kind::Binary, "small", {}},    {Kind::Binary, patterned(100000), {}},
                                       {Kind::Ping, "between", {}},   {Kind::Text, "Grüße", {}},
                                       {Kind::Binary, "", {}},        {Kind::Binary, patterned(2049), {}},
                                       Message::close(1000, "bye")};
            const std::span<Message> all(batch);
            // The batch is over 100000 bytes and may not fit into the socket's buffers, so this
            // write relies on the Beast side reading at the same time on the same context.
            EXPECT_TRUE(co_await c->write(all));
            // What went out counts every frame: headers of 2, 10, 2, 2, 2, 4 and 2 bytes, and
            // four mask bytes each.
            EXPECT_EQ(c->bytes_written(), 5 + 100000 + 7 + 7 + 0 + 2049 + 5 + (2 + 10 + 2 + 2 + 2 + 4 + 2) + 7 * 4);
            auto pong = co_await c->read();  // Beast answers the ping, then the close
            EXPECT_TRUE(pong && *pong && (*pong)->kind == Kind::Pong && (*pong)->payload == "between");
            auto answer = co_await c->read();
            EXPECT_TRUE(answer && *answer && (*answer)->kind == Kind::Close);
        },
        [&]() -> asio::awaitable<void> {
            beast::websocket::stream<Socket> ws(std::move(theirs));
            // The callback runs for pings, pongs and closes alike, hence the check of the kind. It
            // is the one place where the ping can be seen here, as async_read returns data
            // messages.
            ws.control_callback([&](beast::websocket::frame_type kind, beast::string_view payload) {
                if (kind == beast::websocket::frame_type::ping && payload == "between") ++pings;
            });
            co_await ws.async_accept(asio::use_awaitable);
            while (true) {
                beast::flat_buffer buffer;
                auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
                if (ec) {
                    close_code = ws.reason().code;
                    co_return;
                }
                received.emplace_back(ws.got_text(), beast::buffers_to_string(buffer.data()));
            }
        });
    // Five of the seven messages appear, in the order of the batch; the ping and the close are
    // checked through `pings` and `close_code`.
    const std::vector<std::pair<bool, std::string>> expected{
        {false, "small"}, {false, patterned(100000)}, {true, "Grüße"}, {false, ""}, {false, patterned(2049)}};
    EXPECT_EQ(received, expected);
    EXPECT_EQ(pings, 1);
    EXPECT_EQ(close_code, 1000);
}

TEST(WebSocketConnection, EndOfStreamAnywhereIsTheEnd) {
    // The three cases end before any byte, after one byte of the header, and after the 6-byte
    // header plus one of six payload bytes. A frame cut short is reported like an orderly end:
    // success without a message, not an error.
    for (std::string bytes : {std::string(), frame(0x82, "abc").substr(0, 1), frame(0x82, "abcdef").substr(0, 7)}) {
        asio::io_context io;
        auto c = server_reading(io, bytes);
        // The read is spawned directly and its result fetched outside a coroutine, which is why
        // ASSERT_TRUE can be used below.
        auto f = asio::co_spawn(io, c->read(), asio::use_future);
        io.run();
        auto m = f.get();
        ASSERT_TRUE(m);
        EXPECT_FALSE(*m);
    }
}

}  // namespace
}  // namespace quelm_server::websocket
