/*
 * Plays a node's VNC WebSocket endpoint on a loopback port, following scripted JSON behaviours and
 * recording what its clients send. `start` binds the port and runs an accept loop on two threads;
 * a connection passes through TLS, through a first-byte check or straight into `session`. There it
 * gets a `Record` and the next behaviour, its upgrade request is read, and it is refused, left
 * waiting, or upgraded to serve RFB through `Rfb`, an echo or a byte stream. One strand per
 * connection orders its handlers, while behaviours, names and records are shared with the public
 * methods under one mutex. `source_bytes` and `source_mismatch` produce and check the same
 * periodic stream from any offset.
 */
#include "quelm/testing/fake_node_vnc.hpp"

#include "screen.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <sys/socket.h>

#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace quelm_testing::fake_node {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
// Makes an awaited operation return a tuple that starts with its error code instead of throwing.
// Call sites that drop the tuple therefore ignore failures on purpose of flow: the next read or
// write reports them.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Computes the `Sec-WebSocket-Accept` value: the client's key with the protocol's fixed GUID
// appended, hashed with SHA-1 and written in base64. The 20-byte digest becomes 28 characters plus
// a terminating NUL, which fits the 32-byte buffer; `n` leaves the NUL out.
std::string accept_of(std::string_view key) {
    std::string input(key);
    input += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
    unsigned char encoded[32];
    const int n = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
    return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(n));
}

// What one connection recorded.
struct Record {
    std::string target;
    // Kept as a list of pairs, so that repeated header names and their order survive.
    std::vector<std::pair<std::string, std::string>> headers;
    // One object per data message, ping or pong with its kind, length and SHA-256; the payload
    // itself is not kept.
    json messages = json::array();
    // The names of the RFB client messages, in the order `Rfb::feed` parsed them.
    json rfb = json::array();
    json closes = json::array();
    bool tcp_end = false;
    // Counts message payload handed to WebSocket writes, without frame headers or ping payloads.
    std::uint64_t bytes_written = 0;
    std::string client_subject;  // the common name of the client's verified certificate, over TLS
};

// The RFB server side: a byte stream in, answers out.
class Rfb {
public:
    // A 64x48 screen of one colour, or `screen` drawn in white on that colour.
    Rfb(std::string name, std::array<int, 3> color, std::optional<Screen> screen = std::nullopt)
        : name_(std::move(name)), color_(color), screen_(std::move(screen)) {
        // The size must match the `lit` array of the screen, because `update` walks width times
        // height cells of it.
        if (screen_) {
            width_ = screen_->width;
            height_ = screen_->height;
        }
    }

    std::string greeting() const { return "RFB 003.008\n"; }

    // Feeds client bytes; returns what to send back, records message names.
    std::string feed(std::string_view bytes, json& seen) {
        // Input is gathered in `in_` and consumed one whole item at a time, so the client's
        // WebSocket message boundaries do not matter. With an empty buffer, 14 bytes holding
        // version, security type and ClientInit pass three stages in one call and return 2 + 4 +
        // 33 = 39 bytes for the name "quelm-e2e". An incomplete item stays buffered for the next
        // call.
        in_.append(bytes);
        std::string out;
        while (true) {
            if (stage_ == 0) {  // client version
                // The version line is 12 bytes long and is dropped without comparing its text.
                if (in_.size() < 12) break;
                in_.erase(0, 12);
                out += std::string("\x01\x01", 2);  // one security type: None
                stage_ = 1;
            } else if (stage_ == 1) {  // chosen security type
                if (in_.empty()) break;
                in_.erase(0, 1);
                out += std::string(4, '\0');  // SecurityResult OK
                stage_ = 2;
            } else if (stage_ == 2) {  // ClientInit
                if (in_.empty()) break;
                in_.erase(0, 1);
                out += server_init();
                stage_ = 3;
            } else {
                // Zero means that more bytes are needed. Any other value must be erased here, or
                // the same message would be parsed again without end.
                auto used = message(out, seen);
                if (!used) break;
                in_.erase(0, used);
            }
        }
        return out;
    }

private:
    // RFB integers go out high byte first, so 0x1234 is written as 0x12, 0x34, whatever the byte
    // order of the host.
    static void put16(std::string& out, unsigned v) {
        out += static_cast<char>(v >> 8);
        out += static_cast<char>(v & 0xff);
    }
    static void put32(std::string& out, std::uint32_t v) {
        put16(out, v >> 16);
        put16(out, v & 0xffff);
    }
    // The caller must have checked that `at + 1` is inside `in_`. The casts keep bytes of 0x80 and
    // above from being sign-extended where `char` is signed.
    std::uint16_t get16(std::size_t at) const {
        return static_cast<std::uint16_t>((static_cast<unsigned char>(in_[at]) << 8) | static_cast<unsigned char>(in_[at + 1]));
    }

    // Builds ServerInit: 24 fixed bytes and then the name. The pixel format announced here has to
    // agree with the initial `bpp_`, `big_endian_`, `max_` and `shift_`, since a client that sends
    // no SetPixelFormat decodes updates by it.
    std::string server_init() const {
        std::string out;
        put16(out, static_cast<unsigned>(width_));
        put16(out, static_cast<unsigned>(height_));
        // The explicit length is needed because the literal contains NUL bytes, at which a plain
        // conversion to a string would stop.
        out += std::string("\x20\x18\x00\x01", 4);  // 32 bpp, depth 24, little-endian, true colour
        put16(out, 255);
        put16(out, 255);
        put16(out, 255);
        out += std::string("\x10\x08\x00\x00\x00\x00", 6);  // shifts 16, 8, 0 and padding
        put32(out, static_cast<std::uint32_t>(name_.size()));
        out += name_;
        return out;
    }

    // One whole client message at the front of `in_`: its size, or 0 while incomplete.
    std::size_t message(std::string& out, json& seen) {
        if (in_.empty()) return 0;
        const auto type = static_cast<unsigned char>(in_[0]);
        switch (type) {
            case 0:  // SetPixelFormat
                if (in_.size() < 20) return 0;
                // The pixel format starts at offset 4, after the type and three padding bytes:
                // bits per pixel at 4, byte order at 6, three 16-bit maxima from 8 and three
                // shifts from 14. Depth and the true-colour flag are not read. The new format
                // applies to updates built after this point.
                bpp_ = static_cast<unsigned char>(in_[4]);
                big_endian_ = in_[6] != 0;
                for (int i = 0; i < 3; ++i) max_[i] = get16(8 + 2 * i);
                for (int i = 0; i < 3; ++i) shift_[i] = static_cast<unsigned char>(in_[14 + i]);
                seen.push_back("SetPixelFormat");
                return 20;
            case 2: {  // SetEncodings
                if (in_.size() < 4) return 0;
                // Four header bytes and four per encoding, so three encodings make 16 bytes. The
                // list is skipped, as `update` sends Raw in any case.
                const std::size_t size = 4 + 4 * std::size_t{get16(2)};
                if (in_.size() < size) return 0;
                seen.push_back("SetEncodings");
                return size;
            }
            case 3:  // FramebufferUpdateRequest
                if (in_.size() < 10) return 0;
                seen.push_back("FramebufferUpdateRequest");
                // A non-incremental request gets the whole screen, whatever rectangle it names. An
                // incremental one gets no answer, because the picture does not change during a
                // session.
                if (in_[1] == 0) out += update();
                return 10;
            case 4:
                if (in_.size() < 8) return 0;
                seen.push_back("KeyEvent");
                return 8;
            case 5:
                if (in_.size() < 6) return 0;
                seen.push_back("PointerEvent");
                return 6;
            case 6: {
                if (in_.size() < 8) return 0;
                // The 32-bit text length at offset 4 is put together from two 16-bit halves; a
                // text of 5 bytes makes a message of 13.
                const std::size_t size = 8 + ((std::size_t{get16(4)} << 16) | get16(6));
                if (in_.size() < size) return 0;
                seen.push_back("ClientCutText");
                return size;
            }
            default:
                seen.push_back("Unknown");
                // The length of an unknown type cannot be told, so everything buffered is dropped.
                // The buffer is not empty here, so this cannot be mistaken for the "incomplete"
                // result of 0.
                return in_.size();
        }
    }

    // Builds one FramebufferUpdate with a single Raw rectangle over the whole screen. For the
    // plain 64x48 screen at 32 bits per pixel that is 16 header bytes and 64 * 48 * 4 = 12288
    // pixel bytes.
    std::string update() const {
        std::string out("\x00\x00", 2);
        put16(out, 1);
        put16(out, 0);
        put16(out, 0);
        put16(out, static_cast<unsigned>(width_));
        put16(out, static_cast<unsigned>(height_));
        put32(out, 0);  // Raw
        // Both colours are encoded once, before the loop, as every pixel is one of these two byte
        // strings.
        const std::string background = pixel(color_), text = pixel({255, 255, 255});
        for (int i = 0; i < width_ * height_; ++i)
            out += screen_ && screen_->lit[static_cast<std::size_t>(i)] ? text : background;
        return out;
    }

    // One pixel of `color` in the client's pixel format.
    std::string pixel(const std::array<int, 3>& color) const {
        std::uint32_t value = 0;
        // Each channel is scaled from 0..255 to the client's maximum, rounding down, and moved to
        // its shift. With maxima 31, 63, 31 and shifts 11, 5, 0, the colour 30, 60, 120 becomes 3,
        // 14, 14 and so 0x19CE.
        for (int i = 0; i < 3; ++i) value |= static_cast<std::uint32_t>(color[i] * max_[i] / 255) << shift_[i];
        const int bytes = bpp_ / 8;
        std::string one;
        for (int b = 0; b < bytes; ++b) {
            // Picks which byte of the value goes out next: 0x19CE at 16 bits is sent as CE 19 in
            // little-endian order and as 19 CE in big-endian order.
            const int shift = big_endian_ ? 8 * (bytes - 1 - b) : 8 * b;
            one += static_cast<char>((value >> shift) & 0xff);
        }
        return one;
    }

    std::string name_;
    std::array<int, 3> color_;
    std::optional<Screen> screen_;
    int width_ = 64;
    int height_ = 48;
    std::string in_;
    // 0 awaits the client version, 1 the security type, 2 ClientInit, and 3 ordinary client
    // messages; it only moves forward.
    int stage_ = 0;
    // The format fields start with the values that `server_init` announces and hold until a
    // SetPixelFormat replaces them.
    int bpp_ = 32;
    bool big_endian_ = false;
    std::array<unsigned, 3> max_{255, 255, 255};
    std::array<unsigned, 3> shift_{16, 8, 0};
};

// A key that is absent or holds something other than a string yields the fallback, so a numeric
// "mode" counts as "rfb".
std::string pick(const json& j, const char* key, std::string fallback) {
    return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : fallback;
}

}  // namespace

// Returns 64 lowercase hex digits, high half of each byte first; empty input gives the digest of
// no bytes.
std::string sha256_hex(std::string_view data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : digest) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

namespace {

// One period of the source stream, twice over, so that any block of up to a period starts
// anywhere in it.
const std::string& source_period() {
    // A function-local static is built once even when both server threads ask for it together, and
    // is only read afterwards. The doubling works only while `source_byte` repeats every
    // `kSourcePeriod` positions.
    static const std::string table = [] {
        std::string t(2 * kSourcePeriod, '\0');
        for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<char>(source_byte(i));
        return t;
    }();
    return table;
}

}  // namespace

// Fills `out` with the stream from absolute position `at`, in blocks of at most one period. A
// block starts at an offset below one period and is no longer than a period, so it ends within the
// doubled table.
void source_bytes(std::uint64_t at, std::span<char> out) {
    const std::string& table = source_period();
    for (std::size_t done = 0; done < out.size();) {
        const std::size_t n = std::min(kSourcePeriod, out.size() - done);
        std::memcpy(out.data() + done, table.data() + (at + done) % kSourcePeriod, n);
        done += n;
    }
}

// Compares `data` with the stream from position `at` and returns the index of the first wrong
// byte, counted from the start of `data` and not of the stream. Empty data matches.
std::optional<std::size_t> source_mismatch(std::uint64_t at, std::string_view data) {
    const std::string& table = source_period();
    for (std::size_t done = 0; done < data.size();) {
        const std::size_t n = std::min(kSourcePeriod, data.size() - done);
        const char* expected = table.data() + (at + done) % kSourcePeriod;
        if (std::memcmp(data.data() + done, expected, n) != 0) {
            // Needs no bound: `memcmp` has just found a difference within these `n` bytes, so the
            // scan stops inside the block.
            for (std::size_t i = 0;; ++i)
                if (data[done + i] != expected[i]) return done + i;
        }
        done += n;
    }
    return std::nullopt;
}

// The state behind `VncServer`. It must be owned by a `shared_ptr`, because `accept_loop` calls
// `shared_from_this`. `tls`, `http2` and `port` are set before the threads start and only read
// from then on, so they need no lock.
struct VncServer::Impl : std::enable_shared_from_this<VncServer::Impl> {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::optional<asio::ssl::context> tls;
    // Receives the descriptor of a plaintext connection that opens with "P". Connections run on
    // different strands, so two calls may overlap.
    HandOver http2;
    int port = 0;
    std::vector<std::thread> threads;

    // Guards `default_behaviour`, `names`, `queued`, `records` and the contents of each `Record`.
    mutable std::mutex mutex;
    json default_behaviour = json{{"mode", "rfb"}};
    ScreenNames names;

    // Returns a copy, so that the caller can run the callback after the lock is released.
    ScreenNames screen_names() const {
        std::lock_guard lock(mutex);
        return names;
    }
    // Behaviours for one connection each, handed out first in, first out, ahead of the default.
    std::deque<json> queued;
    std::vector<std::shared_ptr<Record>> records;

    // Called once per session. A connection that fails its TLS handshake or is handed to `http2`
    // starts no session, and so uses up no queued behaviour.
    json next_behaviour() {
        std::lock_guard lock(mutex);
        if (!queued.empty()) {
            json b = std::move(queued.front());
            queued.pop_front();
            return b;
        }
        return default_behaviour;
    }

    // The session shares ownership of its record, so it can go on writing after a reset has
    // emptied `records`; those notes then no longer show in `connections`.
    std::shared_ptr<Record> new_record() {
        auto r = std::make_shared<Record>();
        std::lock_guard lock(mutex);
        records.push_back(r);
        return r;
    }

    // `change` runs with the mutex held. It must not call `note` or another method that locks,
    // since the mutex is not recursive.
    void note(const std::shared_ptr<Record>& record, auto&& change) {
        std::lock_guard lock(mutex);
        change(*record);
    }

    // The parameters are copied into the coroutine; `ws` is touched only while `alive`.
    template <typename Ws>
    static asio::awaitable<void> close_later(Ws& ws, json behaviour, std::shared_ptr<bool> alive) {
        asio::steady_timer wait(ws.get_executor(), std::chrono::milliseconds(behaviour.value("close_after_ms", 0)));
        co_await wait.async_wait(tuple_awaitable);
        // The session may have ended during the wait, and `ws` with it. Both coroutines run on the
        // connection's strand, so the flag needs no lock.
        if (!*alive) co_return;
        websocket::close_reason reason(static_cast<std::uint16_t>(behaviour["close_code"].get<int>()));
        co_await ws.async_close(reason, tuple_awaitable);
    }

    template <typename Stream>
    asio::awaitable<void> session(Stream stream, std::string client_subject = {}) {
        auto record = new_record();
        note(record, [&](Record& r) { r.client_subject = std::move(client_subject); });
        json behaviour = next_behaviour();
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        auto [rec, rn] = co_await http::async_read(stream, buffer, request, tuple_awaitable);
        if (rec) co_return;
        // Noted before the behaviour is acted on, so that refused and unanswered requests show
        // their target and headers too.
        note(record, [&](Record& r) {
            r.target = std::string(request.target());
            for (const auto& field : request) r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        });
        // Waits on a raw read of one byte below any TLS layer and sets `tcp_end` when it
        // completes, whatever its result.
        auto hold = [&]() -> asio::awaitable<void> {
            char c;
            co_await beast::get_lowest_layer(stream).async_read_some(asio::buffer(&c, 1), tuple_awaitable);
            note(record, [](Record& r) { r.tcp_end = true; });
        };
        // The order of these checks sets the precedence: "never_answer" wins over "refuse_status",
        // which wins over the hand-written 101 answers.
        if (behaviour.value("never_answer", false)) {
            co_await hold();
            co_return;
        }
        if (behaviour.contains("refuse_status")) {
            http::response<http::string_body> answer(static_cast<http::status>(behaviour["refuse_status"].get<int>()), 11);
            answer.body() = "refused";
            answer.prepare_payload();
            answer.keep_alive(false);
            co_await http::async_write(stream, answer, tuple_awaitable);
            co_return;
        }
        if (behaviour.contains("answer_extension") || behaviour.contains("answer_subprotocol")) {
            // The 101 answer is written by hand so that it can name an extension or subprotocol
            // whether or not the client offered it. The accept value is computed properly, which
            // leaves those headers as the scripted part. No WebSocket frames follow.
            std::string raw = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Accept: " +
                              accept_of(request[http::field::sec_websocket_key]) + "\r\n";
            if (behaviour.contains("answer_extension"))
                raw += "Sec-WebSocket-Extensions: " + behaviour["answer_extension"].get<std::string>() + "\r\n";
            if (behaviour.contains("answer_subprotocol"))
                raw += "Sec-WebSocket-Protocol: " + behaviour["answer_subprotocol"].get<std::string>() + "\r\n";
            raw += "\r\n";
            co_await asio::async_write(stream, asio::buffer(raw), tuple_awaitable);
            co_await hold();
            co_return;
        }

        websocket::stream<Stream> ws(std::move(stream));
        ws.read_message_max(256 * 1024 * 1024);
        // With automatic fragmentation off, one write makes one frame. The "source" mode depends
        // on this for its frame sizes.
        ws.auto_fragment(false);
        const std::string offered(request[http::field::sec_websocket_protocol]);
        ws.set_option(websocket::stream_base::decorator([offered](websocket::response_type& answer) {
            // Answers with the first protocol of the client's list: "binary, base64" gives
            // "binary". Without a comma, `find` returns `npos` and the whole value is used.
            if (!offered.empty()) answer.set(http::field::sec_websocket_protocol, offered.substr(0, offered.find(',')));
        }));
        ws.control_callback([this, record](websocket::frame_type kind, beast::string_view payload) {
            // Close frames are left out here because the read loop records them in `closes`, with
            // code and reason.
            if (kind == websocket::frame_type::close) return;
            note(record, [&](Record& r) {
                r.messages.push_back({{"kind", kind == websocket::frame_type::ping ? "ping" : "pong"},
                                      {"length", payload.size()},
                                      {"sha256", sha256_hex(payload)}});
            });
        });
        auto [aec] = co_await ws.async_accept(request, tuple_awaitable);
        if (aec) co_return;

        const std::string mode = pick(behaviour, "mode", "rfb");
        auto count = [&](std::size_t n) { note(record, [n](Record& r) { r.bytes_written += n; }); };
        std::optional<Rfb> rfb;
        if (mode == "rfb") {
            // A VE that the names know of, without a scripted name, shows its name.
            std::optional<std::string> ve_name;
            if (!behaviour.contains("name")) {
                const std::string_view target = request.target();
                if (const auto names = screen_names(); names && target.starts_with("/v1/vnc/")) {
                    // Skips the 8 characters of "/v1/vnc/" and cuts any query, so
                    // "/v1/vnc/abc?x=1" asks for the name of "abc".
                    std::string_view id = target.substr(8);
                    ve_name = names(std::string(id.substr(0, id.find('?'))));
                }
            }
            // A scripted colour wins; otherwise a named VE gets a blue background, on which its
            // white text shows, and any other screen is red.
            const json color = behaviour.value("color", ve_name ? json::array({30, 60, 120}) : json::array({255, 0, 0}));
            const std::array<int, 3> rgb{color.at(0).get<int>(), color.at(1).get<int>(), color.at(2).get<int>()};
            if (ve_name)
                rfb.emplace(*ve_name, rgb, text_screen(*ve_name));
            else
                rfb.emplace(pick(behaviour, "name", "quelm-e2e"), rgb);
            ws.binary(true);
            std::string hello = rfb->greeting();
            co_await ws.async_write(asio::buffer(hello), tuple_awaitable);
            count(hello.size());
        }
        // The node's own close, after a pause: beside the RFB session, or instead of the rest.
        auto alive = std::make_shared<bool>(true);
        // Clears the flag on every way out of the session. It is declared after `ws` and so is
        // destroyed before it, which means `close_later` sees false before the stream is gone.
        struct Gone {
            std::shared_ptr<bool> alive;
            ~Gone() { *alive = false; }
        } gone{alive};
        // In RFB mode the close timer runs beside the read loop, so the client is served until it
        // fires. In other modes the close is awaited here and takes the place of the "source"
        // stream.
        if (behaviour.contains("close_code") && rfb) {
            asio::co_spawn(ws.get_executor(), close_later(ws, behaviour, alive), asio::detached);
        } else if (behaviour.contains("close_code")) {
            co_await close_later(ws, behaviour, alive);
        } else if (mode == "source") {
            const std::uint64_t total = behaviour.value("bytes", std::uint64_t{0});
            const std::size_t size = behaviour.value("message_size", std::size_t{65536});
            const std::size_t frame = behaviour.value("frame_size", size);
            const bool ping = behaviour.value("ping_between", false);
            ws.binary(true);
            std::string chunk;
            // Sends `total` bytes as messages of up to `size`: 150000 bytes at 65536 make messages
            // of 65536, 65536 and 18928. Nothing is read from the client until the loop ends.
            for (std::uint64_t at = 0; at < total;) {
                const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, total - at));
                chunk.resize(n);
                source_bytes(at, chunk);
                for (std::size_t off = 0; off < n || (n == 0 && off == 0);) {
                    const std::size_t part = std::min(frame, n - off);
                    // Only the last frame of a message carries the final flag. A 65536-byte
                    // message with frames of 16384 goes out as four frames, with up to three pings
                    // between them when "ping_between" is set.
                    const bool fin = off + part >= n;
                    auto [wec, wn] = co_await ws.async_write_some(fin, asio::buffer(chunk.data() + off, part), tuple_awaitable);
                    if (wec) co_return;
                    if (!fin && ping) co_await ws.async_ping("between", tuple_awaitable);
                    off += part;
                    if (n == 0) break;
                }
                // Added after the whole message is written, so a message cut off by a write error
                // is not counted.
                count(n);
                at += n;
            }
        }
        if (mode == "stall") {
            co_await hold();
            co_return;
        }
        // Reading (and in the echo and RFB modes answering) until the proxy closes.
        while (true) {
            beast::flat_buffer in;
            auto [ec, n] = co_await ws.async_read(in, tuple_awaitable);
            if (ec) {
                // A flag rather than the binding itself: clang 14 cannot capture structured bindings.
                note(record, [&, closed = ec == websocket::error::closed](Record& r) {
                    if (closed)
                        r.closes.push_back({{"code", ws.reason().code}, {"reason", std::string(ws.reason().reason.data(), ws.reason().reason.size())}});
                    else
                        r.tcp_end = true;
                });
                // After the closing handshake, one more raw read is awaited before the end of the
                // TCP connection is noted. Other read errors have set `tcp_end` directly above.
                if (ec == websocket::error::closed) {
                    char c;
                    co_await beast::get_lowest_layer(ws).async_read_some(asio::buffer(&c, 1), tuple_awaitable);
                    note(record, [](Record& r) { r.tcp_end = true; });
                }
                co_return;
            }
            std::string data = beast::buffers_to_string(in.data());
            const bool text = ws.got_text();
            note(record, [&](Record& r) {
                r.messages.push_back({{"kind", text ? "text" : "binary"}, {"length", data.size()}, {"sha256", sha256_hex(data)}});
            });
            if (mode == "echo") {
                // The echo keeps the kind of the message, text or binary.
                ws.text(text);
                auto [wec, wn] = co_await ws.async_write(asio::buffer(data), tuple_awaitable);
                if (wec) co_return;
                count(data.size());
            } else if (rfb) {
                // Names are collected locally first, so that the mutex is not held while `feed`
                // parses and builds an answer.
                json seen = json::array();
                std::string out = rfb->feed(data, seen);
                note(record, [&](Record& r) {
                    // One client message may hold several RFB messages or only part of one, so
                    // zero or more names are added.
                    for (auto& s : seen) r.rfb.push_back(s);
                });
                if (!out.empty()) {
                    auto [wec, wn] = co_await ws.async_write(asio::buffer(out), tuple_awaitable);
                    if (wec) co_return;
                    count(out.size());
                }
            }
        }
    }

    asio::awaitable<void> tls_session(tcp::socket socket) {
        beast::ssl_stream<tcp::socket> stream(std::move(socket), *tls);
        auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, tuple_awaitable);
        if (hec) co_return;
        std::string subject;
        // Null when the client presented no certificate, which leaves the subject empty. The call
        // returns a counted reference, hence the `X509_free`.
        if (X509* peer = SSL_get1_peer_certificate(stream.native_handle())) {
            // A common name longer than 255 bytes is cut to fit, with its terminating NUL.
            char name[256] = {};
            X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, name, sizeof name);
            subject = name;
            X509_free(peer);
        }
        co_await session(std::move(stream), std::move(subject));
    }

    // The first byte tells the protocols apart: the HTTP/2 preface opens with "P", a WebSocket
    // upgrade with "G". It is only peeked at, so the receiver reads the connection whole.
    asio::awaitable<void> sort_connection(tcp::socket socket) {
        // Waits until the socket is readable without consuming anything, so that the peek has a
        // byte or an end of stream to look at.
        auto [wec] = co_await socket.async_wait(tcp::socket::wait_read, tuple_awaitable);
        if (wec) co_return;
        char first = 0;
        if (::recv(socket.native_handle(), &first, 1, MSG_PEEK) == 1 && first == 'P') {
            boost::system::error_code ec;
            // `release` gives up ownership: the socket object no longer closes the descriptor,
            // which from here on belongs to `http2`.
            const int fd = socket.release(ec);
            if (!ec) http2(fd);
            co_return;
        }
        co_await session(std::move(socket));
    }

    asio::awaitable<void> accept_loop() {
        while (true) {
            // Each connection gets its own strand. Two threads run `io`, and the strand keeps the
            // handlers of one connection from overlapping, so its stream, `Rfb` and `alive` flag
            // need no lock.
            auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(io), tuple_awaitable);
            if (ec) {
                // Closing the acceptor aborts the pending accept and ends the loop; after other
                // errors it goes on accepting.
                if (ec == asio::error::operation_aborted) co_return;
                continue;
            }
            socket.set_option(tcp::no_delay(true));
            auto self = shared_from_this();
            auto exec = socket.get_executor();
            if (tls) {
                asio::co_spawn(exec, self->tls_session(std::move(socket)), asio::detached);
            } else if (http2) {
                asio::co_spawn(exec, self->sort_connection(std::move(socket)), asio::detached);
            } else {
                asio::co_spawn(exec, self->session(std::move(socket)), asio::detached);
            }
        }
    }
};

VncServer::VncServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

VncServer::~VncServer() {
    // The acceptor is closed on a server thread, and `stop` makes `run` return even while sessions
    // are still waiting. The threads are joined before `impl_` is released, so this destructor
    // must not run on one of them, for example from a callback.
    asio::post(impl_->io, [impl = impl_] {
        beast::error_code ignored;
        impl->acceptor.close(ignored);
        impl->io.stop();
    });
    for (auto& t : impl_->threads)
        if (t.joinable()) t.join();
}

// Sets up TLS, the listening socket and the threads, in that order. A failure in either of the
// first two returns an error text before any thread exists, so there is nothing to stop.
tl::expected<std::unique_ptr<VncServer>, std::string> VncServer::start(int port, const std::optional<TlsOptions>& tls,
                                                                      HandOver http2) {
    if (tls && http2) return tl::unexpected(std::string("fake node VNC: a shared port is plaintext only"));
    auto impl = std::make_shared<Impl>();
    impl->http2 = std::move(http2);
    try {
        if (tls) {
            impl->tls.emplace(asio::ssl::context::tls_server);
            impl->tls->use_certificate_chain(asio::buffer(tls->cert_pem));
            impl->tls->use_private_key(asio::buffer(tls->key_pem), asio::ssl::context::pem);
            // Without a client CA, no client certificate is asked for and `client_subject` stays
            // empty. With one, a client without a valid certificate fails the handshake.
            if (!tls->client_ca_pem.empty()) {
                impl->tls->add_certificate_authority(asio::buffer(tls->client_ca_pem));
                impl->tls->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
            }
        }
    } catch (const std::exception& e) {
        return tl::unexpected(std::string("fake node VNC TLS: ") + e.what());
    }
    beast::error_code error;
    tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
    impl->acceptor.open(endpoint.protocol(), error);
    // Has to come before `bind` to take effect; it lets the port be bound again while old
    // connections on it linger. Each step runs only if those before it succeeded, so `error` holds
    // the first failure.
    if (!error) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error) impl->acceptor.bind(endpoint, error);
    if (!error) impl->acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) return tl::unexpected("fake node VNC port: " + error.message());
    // Read back from the socket because port 0 lets the system choose a free one.
    impl->port = impl->acceptor.local_endpoint().port();
    // Spawned before the threads start, since `run` returns at once when it finds no work. The
    // threads hold a bare pointer to `io`, which stays valid because the destructor joins them
    // first.
    asio::co_spawn(impl->io, impl->accept_loop(), asio::detached);
    for (int i = 0; i < 2; ++i) impl->threads.emplace_back([io = &impl->io] { io->run(); });
    return std::unique_ptr<VncServer>(new VncServer(std::move(impl)));
}

int VncServer::port() const { return impl_->port; }

// Affects RFB sessions that look up their name later; a screen already built keeps its text.
void VncServer::set_screen_names(ScreenNames names) {
    std::lock_guard lock(impl_->mutex);
    impl_->names = std::move(names);
}

// Replaces the default, or with "once" queues the behaviour for one connection: after {"once":
// true, "mode": "echo"} the next session echoes and the one after it uses the default. Nothing is
// merged with earlier settings, a rejected behaviour changes nothing, and sessions that have
// already taken theirs keep it.
tl::expected<void, std::string> VncServer::set_behaviour(const json& behaviour) {
    if (!behaviour.is_object()) return tl::unexpected(std::string("a behaviour is a JSON object"));
    std::lock_guard lock(impl_->mutex);
    // A reset ignores the other keys and keeps the screen names and open connections.
    if (behaviour.value("reset", false)) {
        impl_->queued.clear();
        impl_->default_behaviour = json{{"mode", "rfb"}};
        impl_->records.clear();
        return {};
    }
    const std::string mode = pick(behaviour, "mode", "rfb");
    if (mode != "rfb" && mode != "echo" && mode != "source" && mode != "stall")
        return tl::unexpected("unknown mode: " + mode);
    if (behaviour.value("once", false))
        impl_->queued.push_back(behaviour);
    else
        impl_->default_behaviour = behaviour;
    return {};
}

// Copies all records under the lock, in the order their sessions began, so the result is a
// consistent snapshot even while sessions are still adding to them.
json VncServer::connections() const {
    std::lock_guard lock(impl_->mutex);
    json out = json::array();
    for (const auto& r : impl_->records) {
        json headers = json::array();
        // Each header becomes a two-element array, name first, rather than an object key, which
        // would merge repeated names.
        for (const auto& [name, value] : r->headers) headers.push_back({name, value});
        out.push_back({{"target", r->target},
                       {"headers", headers},
                       {"messages", r->messages},
                       {"rfb", r->rfb},
                       {"closes", r->closes},
                       {"tcp_end", r->tcp_end},
                       {"bytes_written", r->bytes_written},
                       {"client_subject", r->client_subject}});
    }
    return out;
}

}  // namespace quelm_testing::fake_node
