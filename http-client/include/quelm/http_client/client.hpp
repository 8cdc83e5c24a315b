// An HTTP/1.1 client for the services the programs call (webhook, identity service): plain
// HTTP or HTTPS (peer verified against the system's roots and any extra ones, server name
// sent and checked), kept-alive connections reused across requests, and an optional
// deadline per request. Copies share one connection pool.
#pragma once

#include <quelm/common/url.hpp>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quelm_http_client {

using Clock = std::chrono::steady_clock;

// One request header. A sensitive value is sent unchanged but never shown anywhere.
struct Header {
    std::string name;
    std::string value;
    bool sensitive = false;
};

struct Response {
    unsigned status = 0;
    std::string reason;                                        // the standard reason phrase
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;

    // The first value of `name` (any case), or nullptr.
    const std::string* header(std::string_view name) const;
};

// A failed exchange. The text names what failed and never holds the URL, a header or the body.
struct Error {
    enum class Kind { Builder, Scheme, Url, Resolve, Connect, Tls, Send, Receive, Timeout };
    Kind kind;
    std::string text;

    bool is_timeout() const { return kind == Kind::Timeout; }
};

struct Settings {
    // Deadline of every request from its start; none: no limit of the client's own.
    std::optional<std::chrono::milliseconds> timeout;
    // Trusted in addition to the system's roots.
    std::vector<std::string> extra_root_certificates_pem;
    std::vector<std::vector<unsigned char>> extra_root_certificates_der;
    bool verify = true;        // false: any server certificate is accepted
    bool https_only = false;   // true: any other scheme is refused before connecting
    std::size_t max_idle_per_peer = 16;
    std::size_t body_limit = 8 * 1024 * 1024;
};

class Client {
public:
    using Settings = quelm_http_client::Settings;

    // A client whose set-up failure (a bad certificate) is the error of every request.
    Client();
    explicit Client(Settings settings);
    // Fails with the set-up error at once.
    static tl::expected<Client, Error> build(Settings settings);

    // Sends one request and reads the whole answer. `deadline` replaces the settings' time-out
    // for this request. A kept-alive connection that the peer closed meanwhile is replaced
    // by a new one and the request sent again.
    boost::asio::awaitable<tl::expected<Response, Error>> send(
        std::string method, const quelm_common::url::Url& url, std::vector<Header> headers, std::string body,
        std::optional<Clock::time_point> deadline = std::nullopt) const;

    boost::asio::awaitable<tl::expected<Response, Error>> post(const quelm_common::url::Url& url,
                                                               std::vector<std::pair<std::string, std::string>> headers,
                                                               std::string body) const;

    // Connections opened so far (for tests and benchmarks).
    std::size_t connections_opened() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace quelm_http_client
