/*
 * Bridges a browser's WebSocket to a node's console WebSocket. The handler checks the token,
 * answers 101 and starts a detached relay, which waits for the browser's upgrade, dials the node
 * with the browser's own handshake key and runs one pump for each direction. The pumps share both
 * connections and the `closing` flag without a lock, so they must stay on the relay's strand. The
 * first pump to finish ends the other; then closes are answered and both connections are shut.
 * Once the 101 is decided, failures go to the log, not into an HTTP status.
 */
#include "relay.hpp"

#include "error.hpp"

#include <quelm/common/log.hpp>
#include <quelm/common/serde/query.hpp>
#include <quelm/common/socket.hpp>
#include <quelm/common/url.hpp>
#include <quelm/server/extract_body.hpp>
#include <quelm/server/upgrade.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <openssl/ssl.h>

#include <optional>
#include <span>
#include <vector>

namespace quelm_vnc_proxy {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
namespace log = quelm_common::log;
namespace ws = quelm_server::websocket;
using asio::awaitable;
using quelm_server::Response;
using namespace asio::experimental::awaitable_operators;

namespace {

// Delivers error codes as values instead of exceptions. The races built with `||` need this: there
// an operation that throws does not count as finished first, so the other side would keep running.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
// Sent as the Host header whatever node is dialled; name resolution and the TLS checks use the
// URL's host instead.
constexpr std::string_view kLoopbackHost = "localhost";

// Browser headers that stay behind: the hop's own host, the browser's credentials for the
// proxy, and the extensions (the relay speaks none).
bool dropped_upstream(std::string_view name) {
    // The handshake key is not in this list on purpose: the browser's own key travels to the node,
    // and `check_answer` tests the node's answer against it.
    for (std::string_view dropped : {"host", "cookie", "authorization", "proxy-authorization", "x-auth-token",
                                     "x-subject-token", "sec-websocket-extensions"})
        if (quelm_server::iequals(name, dropped)) return true;
    return false;
}

// Visible ASCII and horizontal tab only.
bool visible_ascii(std::string_view value) {
    // Carriage return and line feed fail this test, so a value that passes cannot end its header
    // line early when `request_head` writes it out. Empty text passes.
    for (unsigned char c : value)
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return false;
    return true;
}

std::string trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return std::string(text);
}

// The subprotocol the answer names: the first one the browser offers.
std::optional<std::string> chosen_subprotocol(const quelm_server::Headers& headers) {
    const std::string* offered = headers.find("sec-websocket-protocol");
    if (!offered || offered->empty() || !visible_ascii(*offered)) return std::nullopt;
    // "binary, base64" gives "binary". Without a comma `find` returns npos and the whole value is
    // taken; ", binary" leaves an empty first item, which counts as no offer.
    std::string first = trim(std::string_view(*offered).substr(0, offered->find(',')));
    if (first.empty()) return std::nullopt;
    return first;
}

// Searches a comma-separated header value, ignoring case and the blanks around items. In
// "keep-alive, Upgrade" the first item fails, 11 characters are removed, and " Upgrade" is trimmed
// and matches "upgrade". Whole items are compared, so "upgrade-x" does not match.
bool has_token(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        auto comma = list.find(',');
        if (quelm_server::iequals(trim(list.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

// All that is needed to dial the node and write the request. `connect_node` and `handshake` hold
// it by reference, so it must live until the connection is made; `relay` keeps it in its own
// frame.
struct Upstream {
    std::string url;     // as built, for the log lines (password masked)
    std::string scheme;  // "ws" or "wss"
    std::string host;    // without brackets
    std::uint16_t port = 0;
    std::string target;  // path and query
    std::vector<std::pair<std::string, std::string>> headers;
};

// Splits the URL into what the resolver, TLS and the request line need, and copies the browser's
// headers in their order, less the dropped ones. An error comes back as text for the log, since no
// connection exists yet.
tl::expected<Upstream, std::string> build_upstream(const std::string& url, const quelm_server::Headers& browser,
                                                   const std::optional<std::string>& subprotocol) {
    auto parsed = quelm_common::url::Url::parse(url);
    if (!parsed) return tl::unexpected(parsed.error().message());
    if (parsed->scheme() != "ws" && parsed->scheme() != "wss")
        return tl::unexpected("URL error: URL scheme not supported: " + parsed->scheme());
    if (!parsed->host() || parsed->host()->empty()) return tl::unexpected(std::string("URL error: no host name in the URL"));
    Upstream up;
    up.url = quelm_common::url::mask_password(url);
    up.scheme = parsed->scheme();
    up.host = *parsed->host();
    // The resolver and the certificate check take an IPv6 address without brackets: "[::1]" has 5
    // characters, and the 3 from index 1 give "::1".
    if (up.host.size() > 2 && up.host.front() == '[') up.host = up.host.substr(1, up.host.size() - 2);
    // An explicit port wins, then the scheme's known one; the last fallback is 443 for "wss" and
    // 80 for "ws".
    up.port = parsed->port_or_known_default().value_or(up.scheme == "wss" ? 443 : 80);
    // A request line needs a non-empty target, so an empty path becomes "/". The query is added
    // with its "?" only when the URL has one.
    up.target = parsed->path().empty() ? "/" : parsed->path();
    if (parsed->query()) up.target += "?" + *parsed->query();
    bool protocol_sent = false;
    for (const auto& field : browser) {
        if (dropped_upstream(field.name)) continue;
        if (quelm_server::iequals(field.name, "sec-websocket-protocol")) {
            // Only the subprotocol the browser was answered with is offered on.
            if (protocol_sent || !subprotocol) continue;
            // "binary, base64" goes on as "binary", and further headers of this name are skipped.
            // Offering more would let the node choose a subprotocol the browser was not told
            // about, which `check_answer` refuses.
            up.headers.emplace_back(field.name, *subprotocol);
            protocol_sent = true;
            continue;
        }
        up.headers.emplace_back(field.name, field.value);
    }
    // The browser's own host header was dropped in the loop, so the request carries exactly one.
    up.headers.emplace_back("host", std::string(kLoopbackHost));
    return up;
}

// Lists header names without their values, because values such as the handshake key do not belong
// in the log. The URL is the masked one.
std::string request_line_for_log(const Upstream& up) {
    std::string names;
    for (const auto& [name, value] : up.headers) {
        if (!names.empty()) names += ", ";
        names += name;
    }
    return "GET " + up.url + " HTTP/1.1 headers: [" + names + "]";
}

// The upstream request as it goes on the wire: the headers in the order of `up.headers`
// (Beast's field list would put a repeated name right after its first value instead).
std::string request_head(const Upstream& up) {
    std::size_t size = up.target.size() + 16;
    // The 4 extra bytes for each header are ": " and the line end: "host" with "localhost" takes 4
    // + 9 + 4 = 17. The sum only sizes the reservation, and appending past it still works.
    for (const auto& [name, value] : up.headers) size += name.size() + value.size() + 4;
    std::string head;
    head.reserve(size);
    head.append("GET ").append(up.target).append(" HTTP/1.1\r\n");
    for (const auto& [name, value] : up.headers) head.append(name).append(": ").append(value).append("\r\n");
    head.append("\r\n");
    return head;
}

// The default TLS settings for "wss" without configured certificates: the system's roots.
const TlsConnector& default_tls() {
    // Built once, on first use, and shared by later connections; C++ makes the initialisation of a
    // local static thread-safe.
    static const TlsConnector context = [] {
        auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
        boost::system::error_code ignored;
        // A failure to load the roots is not reported here. It shows later as a failed handshake,
        // since `connect_node` demands a verified peer.
        ctx->set_default_verify_paths(ignored);
        return ctx;
    }();
    return context;
}

std::string io_text(const boost::system::error_code& ec) { return quelm_common::socket::IoError::from_code(ec).text(); }

using Tcp = asio::ip::tcp;
using TlsStream = asio::ssl::stream<Tcp::socket>;

// The node's answer must complete the handshake the browser started (RFC 6455 4.1).
std::optional<std::string> check_answer(const bhttp::response<bhttp::empty_body>& answer, std::string_view key,
                                        const std::optional<std::string>& subprotocol) {
    if (answer.result_int() != 101)
        return "HTTP error: " + std::to_string(answer.result_int()) + " " + std::string(answer.reason());
    if (!quelm_server::iequals(answer[bhttp::field::upgrade], "websocket")) return "the answer does not upgrade to websocket";
    if (!has_token(answer[bhttp::field::connection], "upgrade")) return "the answer's connection header lacks upgrade";
    // The expected value is computed from the browser's key, which was forwarded unchanged. A
    // match shows that the node answered this very handshake.
    if (answer[bhttp::field::sec_websocket_accept] != ws::accept_key(key)) return "Key mismatch in Sec-WebSocket-Accept header";
    // The browser's extension offer was held back, so an extension named here was never requested,
    // and the relay could not read frames that use it.
    if (answer.find(bhttp::field::sec_websocket_extensions) != answer.end())
        return "the answer names an extension: " + std::string(answer[bhttp::field::sec_websocket_extensions]);
    if (auto named = answer.find(bhttp::field::sec_websocket_protocol); named != answer.end()) {
        // A node may leave the subprotocol out, but if it names one it must be the one already
        // promised to the browser. The comparison is case-sensitive.
        if (!subprotocol || named->value() != *subprotocol)
            return "the answer names a subprotocol that was not offered: " + std::string(named->value());
    }
    return std::nullopt;
}

// Sends the upgrade request over an open stream, plain or TLS, checks the answer and wraps the
// stream in a client-side connection. On failure the stream is destroyed with this coroutine,
// which closes it.
template <typename Stream>
awaitable<tl::expected<std::unique_ptr<ws::Connection>, std::string>> handshake(Stream stream, const Upstream& up,
                                                                                std::string_view key,
                                                                                const std::optional<std::string>& subprotocol) {
    // Kept in a named local because `asio::buffer` only points at the text, which has to stay
    // alive until the write is done.
    const std::string head = request_head(up);
    auto write = asio::async_write(stream, asio::buffer(head), tuple_awaitable);
    auto [wec, wn] = co_await std::move(write);
    if (wec) co_return tl::unexpected(io_text(wec));
    boost::beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::empty_body> parser;
    // Answer headers beyond 65,536 bytes end the read with an error instead of growing the buffer
    // further.
    parser.header_limit(64 * 1024);
    auto [rec, rn] = co_await bhttp::async_read_header(stream, buffer, parser, tuple_awaitable);
    // Parser errors and socket errors come from different categories. An error in Beast's HTTP
    // category, such as a malformed header, is reported as an HTTP error, the rest as I/O text.
    if (rec) co_return tl::unexpected(rec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category()
                                          ? "HTTP error: " + rec.message()
                                          : io_text(rec));
    if (auto refused = check_answer(parser.get(), key, subprotocol)) co_return tl::unexpected(*refused);
    // The read may have taken in bytes after the header, which are already the node's first
    // frames. They are handed to the connection, or the start of the stream would be lost.
    std::string rest(static_cast<const char*>(buffer.data().data()), buffer.size());
    co_return std::make_unique<ws::Connection>(std::make_unique<ws::AsioByteStream<Stream>>(std::move(stream)),
                                               ws::Role::Client, std::move(rest));
}

// Resolves, connects, adds TLS for "wss" and runs the WebSocket handshake. It has no time limit of
// its own: `relay` races it against a timer. The key is taken by value because `handshake` only
// holds a view of it.
awaitable<tl::expected<std::unique_ptr<ws::Connection>, std::string>> connect_node(
    const Upstream& up, std::string key, std::optional<std::string> subprotocol, TlsConnector tls) {
    auto exec = co_await asio::this_coro::executor;
    Tcp::resolver resolver(exec);
    auto [rec, endpoints] = co_await resolver.async_resolve(up.host, std::to_string(up.port), tuple_awaitable);
    if (rec) co_return tl::unexpected(io_text(rec));
    Tcp::socket socket(exec);
    auto [cec, endpoint] = co_await asio::async_connect(socket, endpoints, tuple_awaitable);
    if (cec) co_return tl::unexpected(io_text(cec));
    boost::system::error_code ignored;
    // Small frames such as key presses should not wait to be merged. A failure only costs latency,
    // so it is ignored.
    socket.set_option(Tcp::no_delay(true), ignored);
    if (up.scheme == "ws") co_return co_await handshake(std::move(socket), up, key, subprotocol);

    const TlsConnector& context = tls ? tls : default_tls();
    TlsStream stream(std::move(socket), *context);
    // Verification and the server name must be set before the TLS handshake, which is where they
    // take effect. The certificate has to match the host that was dialled, not the "localhost" of
    // the Host header.
    stream.set_verify_mode(asio::ssl::verify_peer);
    stream.set_verify_callback(asio::ssl::host_name_verification(up.host));
    // Tells the server which name is wanted, so that one serving several names can present the
    // matching certificate.
    if (!SSL_set_tlsext_host_name(stream.native_handle(), up.host.c_str()))
        co_return tl::unexpected(std::string("TLS error: cannot set the server name"));
    auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client, tuple_awaitable);
    if (hec) co_return tl::unexpected("TLS error: " + hec.message());
    co_return co_await handshake(std::move(stream), up, key, subprotocol);
}

// ---- the pumps

enum class Side { Source, Destination };

// How a pump ended: `Failed` is an error returned by a read or write, `Aborted` an exception. A
// close or a plain end of stream counts as `Ok`.
struct PumpOutcome {
    enum class Kind { Ok, Failed, Aborted } kind = Kind::Ok;
    std::string text;  // the error's debug form
    std::string debug() const {
        switch (kind) {
            case Kind::Ok: return "Ok(())";
            case Kind::Failed: return "Err(" + text + ")";
            case Kind::Aborted: return "Aborted(" + text + ")";
        }
        return text;
    }
};

// A close that a side sent: its code, if it gave one.
using SeenClose = std::optional<std::optional<std::uint16_t>>;

// What one write hands on at most: the messages that came whole in one read, up to these
// limits (a 64 KiB read holds up to about 2,900 frames of 16 bytes).
constexpr std::size_t kBatchMessages = 1024;
// Tested after a message is added, so the one that crosses the limit still goes along: 1,000,000
// bytes plus a message of 100,000 make 1,100,000, which is over 1,048,576 and ends the batch.
constexpr std::size_t kBatchBytes = 1024 * 1024;

// Source: the browser connection. Reads `from` and sends every message on `to`; a close or
// the end of `from` becomes a close without code on `to`. The messages that arrived whole
// in one read go on in one write, which is done before `from` is read again. `closing` is
// shared by the two pumps of a relay (one strand): once one has passed a close on, a close
// or end that the other then reads is the answer to it and ends that pump silently.
awaitable<PumpOutcome> pump(ws::Connection& from, ws::Connection& to, Side side, SeenClose& seen, bool& closing) {
    const bool source = side == Side::Source;
    // Exceptions become an outcome so that this pump still counts as finished in the `||` of
    // `proxy_websocket` and the other one is cancelled.
    try {
        log::write(log::Level::Debug, kTarget,
                   source ? "Source to destination task started." : "Destination to source task started.");
        std::vector<ws::Message> batch;
        batch.reserve(kBatchMessages);
        bool closed = false;
        while (!closed) {
            auto read = co_await from.read();
            if (!read) co_return PumpOutcome{PumpOutcome::Kind::Failed, read.error().debug()};
            // No message and no error means that the stream ended without a close frame. `seen`
            // then stays empty, and no close is echoed to that side later.
            if (!*read) break;
            batch.clear();
            std::optional<ws::Error> failed;
            std::size_t bytes = 0;
            while (true) {
                ws::Message& message = **read;
                if (message.kind == ws::Message::Kind::Close) {
                    if (closing) co_return PumpOutcome{};
                    if (source)
                        log::info(kTarget, "Source websocket received close message.");
                    else
                        log::trace(kTarget, "Destination websocket received close message.");
                    // Sets the outer optional even when the close has no code, so "closed without
                    // code" and "never closed" stay distinct.
                    seen = message.code;
                    closed = true;
                    break;
                }
                log::trace(kTarget, "{}{} {}", source ? "Sending message to destination: " : "Sending message to source: ",
                           ws::kind_name(message.kind), message.payload.size());
                bytes += message.payload.size();
                batch.push_back(std::move(message));
                if (batch.size() == kBatchMessages || bytes >= kBatchBytes) break;
                // Takes only messages that have already arrived, so a lone message is sent on at
                // once instead of waiting for company.
                read = co_await from.read_buffered();
                if (!read) {
                    // The error is kept back until the messages read before it have been written;
                    // returning here would lose them.
                    failed = std::move(read.error());
                    break;
                }
                if (!*read) break;
            }
            if (!batch.empty()) {
                const std::span<ws::Message> messages(batch);
                // The write must be finished before the messages are recycled, since their storage
                // is then reused for new reads.
                auto sent = co_await to.write(messages);
                if (!sent) co_return PumpOutcome{PumpOutcome::Kind::Failed, sent.error().debug()};
                // Their storage serves the next messages read.
                from.recycle(messages);
            }
            if (failed) co_return PumpOutcome{PumpOutcome::Kind::Failed, failed->debug()};
        }
        if (closing) co_return PumpOutcome{};
        // Set before the write below suspends, because the other pump can run during that wait and
        // must already see that a close has been passed on.
        closing = true;
        log::write(log::Level::Debug, kTarget,
                   source ? "Source websocket closed." : "Destination websocket closed. Sending close message to source.");
        ws::Message close = ws::Message::close();
        auto sent = co_await to.write(close);
        if (!sent) co_return PumpOutcome{PumpOutcome::Kind::Failed, sent.error().debug()};
        co_return PumpOutcome{};
    } catch (const std::exception& e) {
        co_return PumpOutcome{PumpOutcome::Kind::Aborted, e.what()};
    }
}

// Called for the pump that finished first; the outcome of the cancelled one is not logged.
void log_outcome(Side side, const PumpOutcome& outcome) {
    const bool source = side == Side::Source;
    log::info(kTarget, "{}{}", source ? "Source to destination task completed: " : "Destination to source task completed: ",
              outcome.debug());
    switch (outcome.kind) {
        case PumpOutcome::Kind::Ok:
            log::write(log::Level::Info, kTarget,
                       source ? "Source to destination task completed successfully."
                              : "Destination to source task completed successfully.");
            break;
        case PumpOutcome::Kind::Failed:
            log::error(kTarget, "{}{}", source ? "Source to destination task failed: " : "Destination to source task failed: ",
                       outcome.text);
            break;
        case PumpOutcome::Kind::Aborted:
            log::error(kTarget, "{}{}", source ? "Source to destination task aborted: " : "Destination to source task aborted: ",
                       outcome.text);
            break;
    }
}

// Reads (and drops) what the peer still sends until it closes, at most `limit`.
awaitable<void> drain(ws::Connection& peer) {
    // A read error, the end of the stream and a close frame all stop the loop, as nothing further
    // is expected after them.
    while (true) {
        auto m = co_await peer.read();
        if (!m || !*m || (*m)->kind == ws::Message::Kind::Close) co_return;
    }
}

awaitable<void> await_peer_close(ws::Connection& peer, std::chrono::milliseconds limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto draining = drain(peer);
    auto waiting = timer.async_wait(tuple_awaitable);
    // The one that finishes first cancels the other, and both have ended before this returns, so
    // no read is left pending on `peer`.
    co_await (std::move(draining) || std::move(waiting));
}

}  // namespace

// Runs the pumps until one ends, then takes both connections down. If the browser closes with code
// 1000, the node gets a close without code, the browser gets 1000 back, and both peers are then
// given time to finish. Both connections must outlive the call.
awaitable<void> proxy_websocket(ws::Connection& browser, ws::Connection& node, std::chrono::milliseconds node_close) {
    log::debug(kTarget, "Connected to VNC WebSocket");
    SeenClose from_browser, from_node;
    bool closing = false;
    auto to_node = pump(browser, node, Side::Source, from_browser, closing);
    auto to_browser = pump(node, browser, Side::Destination, from_node, closing);
    // Waits for the slower pump to be cancelled too, so the writes and reads below have the
    // connections to themselves.
    auto first = co_await (std::move(to_node) || std::move(to_browser));
    if (first.index() == 0)
        log_outcome(Side::Source, std::get<0>(first));
    else
        log_outcome(Side::Destination, std::get<1>(first));

    // Each close received is answered to its sender with its code. The browser connection
    // closes once our last frame to it is out; the node's when it closes it (or after
    // `node_close`).
    if (from_browser && browser.writable()) {
        ws::Message echo = ws::Message::close(*from_browser);
        co_await browser.write(echo);
    }
    if (from_node && node.writable()) {
        ws::Message echo = ws::Message::close(*from_node);
        co_await node.write(echo);
    }
    // Nothing more goes to the browser; its close answer is read before the socket goes, so
    // that the answer does not meet a closed socket.
    browser.shutdown_send();
    // The same limit applies to both peers, one after the other: with a limit of 2 seconds, two
    // silent peers take up to 4.
    if (browser.readable()) co_await await_peer_close(browser, node_close);
    browser.close();
    log::info(kTarget, "VNC proxy connection closed");
    if (node.readable()) co_await await_peer_close(node, node_close);
    node.close();
}

namespace {

// Parameters are taken by value because this coroutine runs on after the handler and its request
// are gone. It owns the browser connection and the node connection until the end of the relay.
awaitable<void> relay(SharedState state, quelm_server::Headers headers, std::string upstream_url,
                      quelm_server::OnUpgrade pending, std::optional<std::string> subprotocol, RelayTimeouts timeouts) {
    // The coroutine is spawned detached, which discards an exception; without this block it would
    // vanish without a log line.
    try {
        auto upstream = build_upstream(upstream_url, headers, subprotocol);
        if (!upstream) {
            log::error(kTarget, "Failed to build request: {}", upstream.error());
            co_return;
        }
        log::info(kTarget, "Request: {}", request_line_for_log(*upstream));

        // The raw socket becomes available only through the upgrade, so the browser connection
        // cannot be built earlier.
        auto upgraded = co_await pending.wait(timeouts.upgrade);
        if (!upgraded) {
            if (upgraded.error().kind == quelm_server::UpgradeError::Kind::TimedOut)
                log::error(kTarget, "WebSocket upgrade timeout: {}", upgraded.error().text);
            else
                log::error(kTarget, "WebSocket upgrade error: {}", upgraded.error().text);
            co_return;
        }
        log::info(kTarget, "WebSocket upgrade successful");
        // Bytes that arrived along with the browser's request are its first frames, and the
        // connection must read them before the socket.
        std::string buffered = std::move(upgraded->buffered);
        auto browser_stream = std::visit(
            [](auto& socket) -> std::unique_ptr<ws::ByteStream> {
                using S = std::decay_t<decltype(socket)>;
                // Only the plain TCP alternative takes the option here; other socket types are
                // wrapped as they come.
                if constexpr (std::is_same_v<S, quelm_server::UpgradedStream::Tcp>) {
                    boost::system::error_code ignored;
                    socket.set_option(Tcp::no_delay(true), ignored);
                }
                return std::make_unique<ws::AsioByteStream<S>>(std::move(socket));
            },
            upgraded->socket);
        ws::Connection browser(std::move(browser_stream), ws::Role::Server, std::move(buffered));

        // The handler has already refused requests without this header, and `build_upstream` only
        // reads the headers, so the pointer is not null here.
        const std::string key = *headers.find("sec-websocket-key");
        auto exec = co_await asio::this_coro::executor;
        // One deadline covers name lookup, TCP connect, TLS and the WebSocket handshake together,
        // not each of them in turn.
        asio::steady_timer deadline(exec, timeouts.connect);
        auto connecting = connect_node(*upstream, key, subprotocol, state->tls_connector);
        auto waiting = deadline.async_wait(tuple_awaitable);
        auto connected = co_await (std::move(connecting) || std::move(waiting));
        // Index 1 means that the timer won. A refused connection is returned as a value, so it
        // wins the race at index 0 and is reported without waiting for the deadline.
        if (connected.index() == 1) {
            log::error(kTarget, "WebSocket connection to {} timeout: deadline has elapsed", upstream->url);
            browser.close();
            co_return;
        }
        // A reference into `connected`, which owns the node connection and therefore has to stay
        // in scope while the pumps run.
        auto& node = std::get<0>(connected);
        if (!node) {
            log::error(kTarget, "WebSocket connection to {} failed: {}", upstream->url, node.error());
            browser.close();
            co_return;
        }
        co_await proxy_websocket(browser, **node, timeouts.node_close);
        log::info(kTarget, "WebSocket proxy task completed.");
    } catch (const std::exception& e) {
        log::error(kTarget, "WebSocket proxy task failed: {}", e.what());
    }
}

}  // namespace

// Checks run from cheap to specific: method, token parameter, token lookup, VE id, handshake key.
// Each failure is still an ordinary HTTP answer, because nothing has been upgraded yet.
awaitable<Response> vnc_websockify_handler(SharedState state, quelm_server::Request request, RelayTimeouts timeouts) {
    if (request.method != "GET") co_return Response::empty(405);
    auto pairs = quelm_common::serde::QueryPairs::parse(request.query());
    const auto* tokens = pairs.find("token");
    // The token must appear exactly once: "token=a&token=b" gives two values and the duplicate
    // message, no token at all the missing one.
    if (!tokens || tokens->size() != 1)
        co_return quelm_server::extract::query_rejection(
            quelm_common::serde::QueryError{{}, tokens ? "duplicate field `token`" : "missing field `token`"});
    auto entry = state->token_cache.get(tokens->front());
    if (!entry) co_return VncError::invalid_token().into_response();

    // The VE id is the node's own text: it stays one segment of the node's path.
    if (entry->ve_id.empty() || entry->ve_id == "." || entry->ve_id == "..") {
        const std::string cause = "the VE id \"" + entry->ve_id + "\" names no path segment";
        log::warn(kTarget, "Refused a console of node {}: {}", quelm_common::url::mask_password(entry->ws_base_url), cause);
        co_return VncError::internal(cause).into_response();
    }
    std::string upstream_url = entry->ws_base_url + "/v1/vnc/" + quelm_common::url::encode_path_segment(entry->ve_id);
    log::info(kTarget, "Proxying VNC connection to: {}", quelm_common::url::mask_password(upstream_url));

    const std::string* key = request.headers.find("sec-websocket-key");
    if (!key || !visible_ascii(*key)) co_return VncError::missing_websocket_key().into_response();
    // The choice is made here without asking the node, because the browser is answered before the
    // node is dialled.
    std::optional<std::string> subprotocol = chosen_subprotocol(request.headers);

    Response answer;
    answer.status = 101;
    answer.headers.add("upgrade", "websocket");
    answer.headers.add("connection", "upgrade");
    // `key` points into the request's headers, so it must be used before they are moved into the
    // relay below.
    answer.headers.add("sec-websocket-accept", ws::accept_key(*key));
    if (subprotocol) answer.headers.add("sec-websocket-protocol", *subprotocol);

    // Each relay runs on a strand of its own: its two pumps share the two connections.
    auto exec = co_await asio::this_coro::executor;
    // The strand keeps the two pumps from running at the same time on different worker threads,
    // which their shared flag and connections rely on.
    asio::co_spawn(asio::make_strand(exec),
                   relay(std::move(state), std::move(request.headers), std::move(upstream_url),
                         quelm_server::OnUpgrade::take(request), std::move(subprotocol), timeouts),
                   asio::detached);
    co_return answer;
}

}  // namespace quelm_vnc_proxy
