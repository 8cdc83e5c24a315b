// One request with the programs' HTTP client, awaited on a test runtime.
#pragma once

#include <string>
#include <vector>

#include "quelm/http_client/client.hpp"
#include "quelm/testing/runtime.hpp"

namespace quelm_testing {

using HttpAnswer = tl::expected<quelm_http_client::Response, quelm_http_client::Error>;

// Blocks until the answer is there, which is why the client may be captured by reference. The url
// must be one that parses. The captured copies are const inside the lambda, so the coroutine makes
// its own before moving them into send().
inline HttpAnswer http_send(Runtime& rt, const quelm_http_client::Client& client, std::string method, std::string url,
                            std::vector<quelm_http_client::Header> headers = {}, std::string body = {}) {
    return rt.run([&client, method, url, headers, body]() -> boost::asio::awaitable<HttpAnswer> {
        auto parsed = quelm_common::url::Url::parse(url);
        std::string m = method, b = body;
        auto h = headers;
        co_return co_await client.send(std::move(m), *parsed, std::move(h), std::move(b));
    });
}

}  // namespace quelm_testing
