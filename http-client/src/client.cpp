/*
 * Sends HTTP/1.1 requests over Boost.Beast and keeps open connections in a pool keyed by scheme,
 * host and port. Client::send checks the URL, builds the request and runs the exchange on its own
 * strand; there a connection is taken from the pool or opened, a new https one is handshaken, and
 * one request and answer pass over it. The connection returns to the pool only after a complete
 * answer that allows keep-alive, and is otherwise closed by its destruction. The pool and the
 * lazily made TLS context sit in the shared Impl, each under its own mutex.
 */
#include "quelm/http_client/client.hpp"
#include "quelm/common/openssl_error.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <map>
#include <mutex>

namespace quelm_http_client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Folds only ASCII A-Z, whatever the locale; other bytes must match exactly.
bool iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// A Beast time-out overrides the kind passed in, so a connect that runs out of time reports
// Timeout, not Connect, and is_timeout() works for every stage that comes through here.
Error failure(Error::Kind kind, std::string_view stage, const boost::system::error_code& ec) {
    if (ec == beast::error::timeout) return {Error::Kind::Timeout, std::string(stage) + ": operation timed out"};
    return {kind, std::string(stage) + ": " + ec.message()};
}

// A connection to one peer; the TLS stream when the scheme is https.
struct Connection {
    // Once connect has succeeded exactly one of plain and tls is set, and the other code chooses
    // by testing tls.
    std::optional<beast::tcp_stream> plain;
    std::optional<beast::ssl_stream<beast::tcp_stream>> tls;
    // Belongs to the connection, not the request: bytes read beyond one answer must still be there
    // for the next read.
    beast::flat_buffer buffer;

    // The timer sits in the TCP stream beneath TLS, so deadlines are set through this. One of the
    // two streams must exist already.
    beast::tcp_stream& lowest() { return tls ? beast::get_lowest_layer(*tls) : *plain; }
};

struct Target {
    bool https = false;
    std::string host;  // without IPv6 brackets
    std::uint16_t port = 0;
    // The scheme is part of the key so that a plain connection is never handed to an https request
    // for the same host and port.
    std::string key;   // scheme://host:port, the pool's key
};

}  // namespace

struct Client::Impl {
    Settings settings;
    std::mutex tls_mutex;  // guards tls and setup_error while they are made
    std::optional<asio::ssl::context> tls;
    // Once set it stays set: tls_context then returns nullptr on each later call instead of trying
    // again.
    std::optional<Error> setup_error;

    std::mutex mutex;  // guards `idle` and `opened`; never held across a wait
    std::map<std::string, std::vector<std::unique_ptr<Connection>>> idle;
    // Counts TCP connections made, including those whose TLS handshake fails afterwards.
    std::size_t opened = 0;

    explicit Impl(Settings s) : settings(std::move(s)) {}

    // The TLS context, made on first use: loading the system's roots takes a while.
    asio::ssl::context* tls_context() {
        // The pointer returned stays valid after the lock is released, because the context is made
        // at most once and never replaced.
        std::lock_guard lock(tls_mutex);
        if (!tls && !setup_error) make_tls();
        return tls ? &*tls : nullptr;
    }

    // Works on a local context and moves it into tls only after every certificate has loaded, so a
    // failure leaves tls empty and setup_error filled. The caller must hold tls_mutex.
    void make_tls() {
        try {
            asio::ssl::context ctx(asio::ssl::context::tls_client);
            ctx.set_default_verify_paths();
            for (const auto& pem : settings.extra_root_certificates_pem) ctx.add_certificate_authority(asio::buffer(pem));
            for (const auto& der : settings.extra_root_certificates_der) {
                // d2i_X509 advances the pointer it is given, so it gets a copy.
                const unsigned char* p = der.data();
                X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
                if (!cert) throw std::runtime_error("invalid certificate: " + quelm_common::openssl_error_text());
                // The store takes its own reference to the certificate, so ours is released right
                // away, before the result is tested, and does not leak on failure.
                int added = X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.native_handle()), cert);
                X509_free(cert);
                if (!added) throw std::runtime_error("invalid certificate: " + quelm_common::openssl_error_text());
            }
            ctx.set_verify_mode(settings.verify ? asio::ssl::verify_peer : asio::ssl::verify_none);
            tls.emplace(std::move(ctx));
        } catch (const std::exception& e) {
            setup_error = Error{Error::Kind::Builder, std::string("TLS set-up failed: ") + e.what()};
        }
    }

    // Hands over the connection returned last, or nullptr when none is idle. Ownership moves to
    // the caller, so no two requests share a connection. Whether the peer has closed it only shows
    // on use, which exchange_on_connection handles.
    std::unique_ptr<Connection> take(const std::string& key) {
        std::lock_guard lock(mutex);
        auto it = idle.find(key);
        if (it == idle.end() || it->second.empty()) return nullptr;
        auto conn = std::move(it->second.back());
        it->second.pop_back();
        return conn;
    }

    void give_back(const std::string& key, std::unique_ptr<Connection> conn) {
        std::lock_guard lock(mutex);
        auto& list = idle[key];
        // With a limit of 16, a connection coming back to a list of 16 is not stored and closes
        // when its pointer is destroyed; a limit of 0 turns reuse off.
        if (list.size() < settings.max_idle_per_peer) list.push_back(std::move(conn));
    }

    // Opens the TCP connection and, for https, prepares the TLS stream; the handshake is left to
    // exchange_on_connection.
    asio::awaitable<tl::expected<std::unique_ptr<Connection>, Error>> connect(
        const Target& target, const std::optional<Clock::time_point>& deadline) {
        auto executor = co_await asio::this_coro::executor;
        boost::system::error_code ec;
        auto conn = std::make_unique<Connection>();
        beast::tcp_stream stream(executor);
        if (deadline) stream.expires_at(*deadline);
        boost::system::error_code parse_ec;
        // A literal address connects directly; only text that does not parse as one goes to the
        // resolver.
        auto address = asio::ip::make_address(target.host, parse_ec);
        if (!parse_ec) {
            co_await stream.async_connect(tcp::endpoint(address, target.port),
                                          asio::redirect_error(asio::use_awaitable, ec));
        } else {
            tcp::resolver resolver(executor);
            auto endpoints = co_await resolver.async_resolve(target.host, std::to_string(target.port),
                                                             asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return tl::unexpected(failure(Error::Kind::Resolve, "error resolving host", ec));
            // Tries the resolved endpoints in turn until one accepts.
            co_await stream.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
        }
        if (ec) co_return tl::unexpected(failure(Error::Kind::Connect, "error connecting", ec));
        // Sends small writes without waiting to fill a packet. The result is not checked, as the
        // connection works without the option.
        stream.socket().set_option(tcp::no_delay(true), ec);
        {
            std::lock_guard lock(mutex);
            ++opened;
        }
        if (!target.https) {
            conn->plain.emplace(std::move(stream));
            co_return conn;
        }
        auto* context = tls_context();
        if (!context) co_return tl::unexpected(*setup_error);
        conn->tls.emplace(std::move(stream), *context);
        // The server name goes out in the first handshake message, so it has to be set before the
        // handshake.
        if (!SSL_set_tlsext_host_name(conn->tls->native_handle(), target.host.c_str()))
            co_return tl::unexpected(Error{Error::Kind::Tls, "TLS set-up failed: server name"});
        // Chain verification alone would accept a trusted certificate issued for another host;
        // this callback also ties it to the requested name.
        if (settings.verify) conn->tls->set_verify_callback(asio::ssl::host_name_verification(target.host));
        co_return conn;
    }
};

// The pointer refers into headers and is valid only while this Response lives and its headers are
// unchanged.
const std::string* Response::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (iequal(n, name)) return &v;
    return nullptr;
}

Client::Client() : Client(Settings{}) {}
Client::Client(Settings settings) : impl_(std::make_shared<Impl>(std::move(settings))) {}

tl::expected<Client, Error> Client::build(Settings settings) {
    // Read before settings is moved from. Without extra certificates the context is not made here,
    // and a set-up failure then appears on the first https request.
    const bool tls_needed = !settings.extra_root_certificates_pem.empty() || !settings.extra_root_certificates_der.empty();
    Client client(std::move(settings));
    if (tls_needed && !client.impl_->tls_context()) return tl::unexpected(*client.impl_->setup_error);
    return client;
}

std::size_t Client::connections_opened() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->opened;
}

namespace {

struct Exchange {
    // Starts as an error, since a default expected would hold a Response with status 0 and pass
    // for an answer.
    tl::expected<Response, Error> result = tl::unexpected(Error{Error::Kind::Send, {}});
    bool retry = false;      // nothing came back on a reused connection: send it on a new one
    bool keep_alive = false;
};

// A template so that plain and TLS streams share one path. Failures come back in the Exchange,
// with retry saying whether sending again makes sense.
template <typename Stream>
asio::awaitable<Exchange> round_trip(Stream& stream, beast::flat_buffer& buffer,
                                     const http::request<http::string_body>& request, std::size_t body_limit) {
    boost::system::error_code ec;
    co_await http::async_write(stream, request, asio::redirect_error(asio::use_awaitable, ec));
    // After a time-out there is no time left for a second try, so only other send errors ask for
    // one.
    if (ec) co_return Exchange{tl::unexpected(failure(Error::Kind::Send, "error sending request", ec)), ec != beast::error::timeout};
    http::response_parser<http::string_body> parser;
    // A body above the limit, 8388608 bytes by default, ends the read with an error.
    parser.body_limit(body_limit);
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        // Once any byte of an answer has arrived the server has begun to reply, so the request is
        // not repeated.
        const bool nothing = !parser.got_some() && ec != beast::error::timeout;
        co_return Exchange{tl::unexpected(failure(Error::Kind::Receive, "error reading response", ec)), nothing};
    }
    auto message = parser.release();
    Response response;
    response.status = message.result_int();
    // Derived from the status code; the phrase the peer sent is not used.
    response.reason = std::string(http::obsolete_reason(message.result()));
    for (const auto& field : message) {
        std::string name(field.name_string());
        for (auto& c : name)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        response.headers.emplace_back(std::move(name), std::string(field.value()));
    }
    const bool keep = message.keep_alive();
    response.body = std::move(message.body());
    co_return Exchange{std::move(response), false, keep};
}

// The request is held by reference and must outlive this coroutine; send keeps it in its own frame
// while waiting.
asio::awaitable<tl::expected<Response, Error>> exchange_on_connection(std::shared_ptr<Client::Impl> impl, Target target,
                                                                      const http::request<http::string_body>& request,
                                                                      std::optional<Clock::time_point> deadline) {
    // Makes at most two passes. The deadline is a fixed instant, so the second pass gets only the
    // time that is left.
    for (int attempt = 0;; ++attempt) {
        auto conn = impl->take(target.key);
        const bool reused = conn != nullptr;
        if (!conn) {
            auto made = co_await impl->connect(target, deadline);
            if (!made) co_return tl::unexpected(std::move(made.error()));
            conn = std::move(*made);
        }
        // Set on both branches because the stream still carries whatever expiry its connect or
        // last use left.
        if (deadline) conn->lowest().expires_at(*deadline);
        else conn->lowest().expires_never();

        boost::system::error_code ec;
        // A pooled connection already has its TLS session, so only a new one is handshaken.
        if (conn->tls && !reused) {
            co_await conn->tls->async_handshake(asio::ssl::stream_base::client,
                                                asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return tl::unexpected(failure(Error::Kind::Tls, "TLS handshake failed", ec));
        }
        const std::size_t body_limit = impl->settings.body_limit;
        Exchange exchange;
        if (conn->tls) exchange = co_await round_trip(*conn->tls, conn->buffer, request, body_limit);
        else exchange = co_await round_trip(*conn->plain, conn->buffer, request, body_limit);
        // A failure on a new connection is final. On a pooled one it may only mean that the peer
        // closed it while idle, so the first pass drops it and goes round again.
        if (!exchange.result && exchange.retry && reused && attempt == 0) continue;
        if (exchange.result && exchange.keep_alive) {
            // Removes this request's deadline before the stream goes idle.
            conn->lowest().expires_never();
            impl->give_back(target.key, std::move(conn));
        }
        co_return std::move(exchange.result);
    }
}

}  // namespace

asio::awaitable<tl::expected<Response, Error>> Client::send(std::string method, const quelm_common::url::Url& url,
                                                            std::vector<Header> headers, std::string body,
                                                            std::optional<Clock::time_point> deadline) const {
    auto impl = impl_;  // the pool outlives this request
    const bool https = url.scheme() == "https";
    // Tested before the general scheme check, so under https_only every other scheme gives this
    // error.
    if (impl->settings.https_only && !https)
        co_return tl::unexpected(Error{Error::Kind::Scheme, "URL scheme is not allowed"});
    if (!https && url.scheme() != "http")
        co_return tl::unexpected(Error{Error::Kind::Scheme, "unsupported URL scheme " + url.scheme()});
    if (!url.host() || url.host()->empty()) co_return tl::unexpected(Error{Error::Kind::Url, "URL has no host"});
    // Makes the context before any connection is opened, so a bad certificate costs no network
    // traffic.
    if (https && !impl->tls_context()) co_return tl::unexpected(*impl->setup_error);

    Target target;
    target.https = https;
    target.host = *url.host();
    // Address parsing wants the bare form: an 8-character bracketed host keeps the 6 characters
    // between. The pool key and the Host header keep the brackets.
    if (target.host.size() > 2 && target.host.front() == '[') target.host = target.host.substr(1, target.host.size() - 2);
    target.port = url.port_or_known_default().value_or(https ? 443 : 80);
    // The port is always written out, so https falling back to 443 and https with 443 given share
    // connections.
    target.key = url.scheme() + "://" + *url.host() + ":" + std::to_string(target.port);

    const auto verb = http::string_to_verb(method);
    http::request<http::string_body> request;
    // Beast throws when handed verb::unknown, so an unlisted method is set as text.
    if (verb == http::verb::unknown) request.method_string(method);
    else request.method(verb);
    request.version(11);
    // An empty path with query "a=1" gives "/?a=1".
    std::string path = url.path().empty() ? "/" : url.path();
    if (url.query()) path += "?" + *url.query();
    request.target(path);
    request.set(http::field::host, url.port() ? *url.host() + ":" + std::to_string(target.port) : *url.host());
    for (auto& header : headers) {
        // insert adds rather than replaces, so repeated names all go out. The caller's copy of a
        // sensitive value is wiped here, but its name stays for Wipe to look up.
        request.insert(header.name, header.value);
        if (header.sensitive) OPENSSL_cleanse(header.value.data(), header.value.size());
    }
    request.body() = std::move(body);
    // Derives the Content-Length from the body, so the body must already be in place.
    request.prepare_payload();
    request.keep_alive(true);
    // Secrets travel in the body and in sensitive headers: their bytes are overwritten once the
    // request is done with.
    struct Wipe {
        http::request<http::string_body>& request;
        const std::vector<Header>& headers;
        // Declared after the request, so it runs before the request is destroyed, on every way out
        // of send, including exceptions.
        ~Wipe() {
            OPENSSL_cleanse(request.body().data(), request.body().size());
            for (const auto& header : headers) {
                if (!header.sensitive) continue;
                // Beast keeps fields of one name next to each other and find gives the first, so
                // the walk stops at the first different name. A field not marked sensitive that
                // shares the name is wiped too.
                for (auto it = request.find(header.name); it != request.end() && iequal(it->name_string(), header.name);
                     ++it) {
                    auto value = it->value();
                    OPENSSL_cleanse(const_cast<char*>(value.data()), value.size());
                }
            }
        }
    } wipe{request, headers};

    // An explicit deadline wins over the settings. The resulting instant covers connecting,
    // handshake and both passes together.
    if (!deadline && impl->settings.timeout) deadline = Clock::now() + *impl->settings.timeout;
    // A deadline that has passed already fails at once, whichever of the request and its
    // timer would have come first.
    if (deadline && Clock::now() >= *deadline) {
        co_return tl::unexpected(failure(Error::Kind::Send, "error sending request", beast::error::timeout));
    }
    // A stream and its timers are not safe across threads: the exchange runs on a strand of
    // its own, so a time-out and the operation it ends never race.
    auto executor = co_await asio::this_coro::executor;
    auto strand = asio::make_strand(executor);
    auto exchange = exchange_on_connection(impl, target, request, deadline);
    co_return co_await asio::co_spawn(strand, std::move(exchange), asio::use_awaitable);
}

// Marks no header sensitive, so of the request only the body is overwritten afterwards, and the
// deadline comes from the settings.
asio::awaitable<tl::expected<Response, Error>> Client::post(const quelm_common::url::Url& url,
                                                            std::vector<std::pair<std::string, std::string>> headers,
                                                            std::string body) const {
    std::vector<Header> fields;
    fields.reserve(headers.size());
    for (auto& [name, value] : headers) fields.push_back({std::move(name), std::move(value), false});
    std::string method = "POST";
    co_return co_await send(std::move(method), url, std::move(fields), std::move(body));
}

}  // namespace quelm_http_client
