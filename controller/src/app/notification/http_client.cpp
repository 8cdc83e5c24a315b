/*
 * Sends one POST per call over a fresh connection and returns the answer's status with its
 * standard reason phrase. The URL's scheme picks plain TCP or TLS, and both paths use the same
 * request and the same write-then-read exchange. Each network step puts its error code in a
 * variable instead of throwing, so a failure comes back as text naming its stage. The TLS context
 * is built by the first HTTPS call and kept for later ones.
 */
#include "app/notification/http_client.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <openssl/ssl.h>

#include <optional>

namespace quelm_controller::app::notification {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// An expired stream deadline arrives as Beast's own timeout error and gets one fixed wording, as
// in "error connecting: operation timed out".
std::string failure(std::string_view stage, const boost::system::error_code& ec) {
    if (ec == beast::error::timeout) return std::string(stage) + ": operation timed out";
    return std::string(stage) + ": " + ec.message();
}

// Works on the bare and the TLS stream alike. The read buffer ends with the call, and with it any
// bytes read past the answer, so the stream must not serve a second request.
template <typename Stream>
asio::awaitable<tl::expected<HttpResponse, std::string>> round_trip(Stream& stream,
                                                                  const http::request<http::string_body>& request) {
    boost::system::error_code ec;
    co_await http::async_write(stream, request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return tl::unexpected(failure("error sending request", ec));
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // An answer body over 1 MiB makes the read fail, which bounds the memory one answer can take.
    parser.body_limit(1024 * 1024);
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return tl::unexpected(failure("error reading response", ec));
    const auto& response = parser.get();
    co_return HttpResponse{response.result_int(), std::string(http::obsolete_reason(response.result()))};
}

}  // namespace

struct HttpClient::Impl {
    Settings settings;
    std::optional<asio::ssl::context> tls;
    std::string tls_error;

    explicit Impl(Settings s) : settings(std::move(s)) {}

    // Both outcomes are remembered: a built context is reused, and a non-empty tls_error stops a
    // second try. The context is filled as a local and moved in last, so a certificate that fails
    // to load leaves tls empty instead of half configured.
    asio::ssl::context* tls_context() {
        if (tls || !tls_error.empty()) return tls ? &*tls : nullptr;
        try {
            asio::ssl::context ctx(asio::ssl::context::tls_client);
            ctx.set_default_verify_paths();
            for (const auto& pem : settings.extra_root_certificates_pem) ctx.add_certificate_authority(asio::buffer(pem));
            ctx.set_verify_mode(asio::ssl::verify_peer);
            tls.emplace(std::move(ctx));
            return &*tls;
        } catch (const std::exception& e) {
            tls_error = std::string("TLS set-up failed: ") + e.what();
            return nullptr;
        }
    }
};

HttpClient::HttpClient() : HttpClient(Settings{}) {}
HttpClient::HttpClient(Settings settings) : impl_(std::make_unique<Impl>(std::move(settings))) {}
HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

asio::awaitable<tl::expected<HttpResponse, std::string>> HttpClient::post(
    const quelm_common::url::Url& url, std::vector<std::pair<std::string, std::string>> headers, std::string body) {
    const bool https = url.scheme() == "https";
    if (!https && url.scheme() != "http") co_return tl::unexpected("unsupported URL scheme " + url.scheme());
    if (!url.host() || url.host()->empty()) co_return tl::unexpected(std::string("URL has no host"));
    std::string host = *url.host();
    // The resolver and the TLS checks need an IPv6 literal without its brackets: of a 5-character
    // host in brackets, the 3 characters from index 1 remain. The Host header below keeps the
    // brackets.
    if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    const auto port = url.port_or_known_default().value_or(https ? 443 : 80);

    http::request<http::string_body> request{http::verb::post, url.path().empty() ? "/" : url.path(), 11};
    if (url.query()) request.target(std::string(request.target()) + "?" + *url.query());
    request.set(http::field::host, url.port() ? *url.host() + ":" + std::to_string(port) : *url.host());
    // A field of the same name is replaced, so a caller's header wins over the Host set above, and
    // of repeated names the last one stays.
    for (auto& [name, value] : headers) request.set(name, value);
    request.body() = std::move(body);
    // Must follow the body, whose size it writes as Content-Length.
    request.prepare_payload();

    // Fixed before the lookup, so time spent resolving shortens what is left for the steps after
    // it.
    const auto deadline = std::chrono::steady_clock::now() + impl_->settings.timeout;
    auto executor = co_await asio::this_coro::executor;
    boost::system::error_code ec;

    tcp::resolver resolver(executor);
    const std::string service = std::to_string(port);
    auto endpoints = co_await resolver.async_resolve(host, service,
                                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return tl::unexpected(failure("error resolving host", ec));

    beast::tcp_stream tcp_stream(executor);
    tcp_stream.expires_at(deadline);
    co_await tcp_stream.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return tl::unexpected(failure("error connecting", ec));

    if (!https) {
        auto answer = co_await round_trip(tcp_stream, request);
        tcp_stream.socket().shutdown(tcp::socket::shutdown_both, ec);
        co_return answer;
    }

    auto* ctx = impl_->tls_context();
    if (!ctx) co_return tl::unexpected(impl_->tls_error);
    beast::ssl_stream<beast::tcp_stream> stream(std::move(tcp_stream), *ctx);
    if (!SSL_set_tlsext_host_name(stream.native_handle(), host.c_str()))
        co_return tl::unexpected(std::string("TLS set-up failed: server name"));
    // Checking the chain alone would accept a valid certificate of another host; this ties it to
    // the host asked for. Both this and the server name must be set before the handshake.
    stream.set_verify_callback(asio::ssl::host_name_verification(host));
    co_await stream.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return tl::unexpected(failure("TLS handshake failed", ec));
    auto answer = co_await round_trip(stream, request);
    // The answer is settled by now, so the closing exchange gets 2 seconds of its own and its
    // error is ignored.
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
    co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
    co_return answer;
}

}  // namespace quelm_controller::app::notification
