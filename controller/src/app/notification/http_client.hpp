// A small HTTP/1.1 client for the webhook: plain HTTP or HTTPS (peer verified against the
// system's roots and any extra ones), one deadline for connecting and answering together.
#pragma once

#include <quelm/common/url.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quelm_controller::app::notification {

struct HttpResponse {
    unsigned status = 0;
    std::string reason;  // the canonical reason phrase of the status
};

class HttpClient {
public:
    struct Settings {
        std::chrono::milliseconds timeout{std::chrono::seconds(30)};
        std::vector<std::string> extra_root_certificates_pem;
    };

    HttpClient();
    explicit HttpClient(Settings settings);
    ~HttpClient();
    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(HttpClient&&) noexcept;

    // POSTs `body` and reads the whole answer. The error text names what failed without the
    // URL, so credentials in it never reach a log.
    boost::asio::awaitable<tl::expected<HttpResponse, std::string>> post(
        const quelm_common::url::Url& url, std::vector<std::pair<std::string, std::string>> headers, std::string body);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quelm_controller::app::notification
