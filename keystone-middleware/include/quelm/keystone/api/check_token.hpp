// The token-check request: GET of the token endpoint with the service token in
// "x-auth-token" and the token to check in "x-subject-token".
#pragma once

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <optional>
#include <string_view>

#include "quelm/common/secret.hpp"
#include "quelm/common/url.hpp"
#include "quelm/http_client/client.hpp"
#include "quelm/keystone/api/token.hpp"
#include "quelm/keystone/error.hpp"

namespace keystone_middleware::api::util {

struct InvalidHeaderValue {};

// A header value kept as a secret and marked sensitive.
struct SensitiveHeaderValue {
    quelm_common::secret::SecretString value;
};

// Valid when every byte is a tab, in 0x20-0x7E or in 0x80-0xFF; the empty text is valid.
tl::expected<SensitiveHeaderValue, InvalidHeaderValue> make_sensitive_header(std::string_view text);

}  // namespace keystone_middleware::api::util

namespace keystone_middleware::api::check_token {

using Deadline = std::optional<quelm_http_client::Clock::time_point>;

// A timeout of the HTTP client: KeystoneAuthTimeout; any other failure:
// Other "Failed to send request: " + its text.
TokenCheckError error_transform(const quelm_http_client::Error& error);

// The answer when Keystone said 200; 401 MiddlewareAuthExpired, 404 TokenInvalid, any other
// status Other. A token that cannot be a header value sends nothing.
boost::asio::awaitable<tl::expected<quelm_http_client::Response, TokenCheckError>> check_token_impl(
    const quelm_http_client::Client& client, quelm_common::url::Url endpoint, std::string_view service_token,
    std::string_view subject_token, Deadline deadline = std::nullopt);

// Success without reading the answer.
boost::asio::awaitable<tl::expected<void, TokenCheckError>> check_token(const quelm_http_client::Client& client,
                                                                        quelm_common::url::Url endpoint,
                                                                        std::string_view service_token,
                                                                        std::string_view subject_token,
                                                                        Deadline deadline = std::nullopt);

// The token facts of a 200 answer; a body that does not read gives
// Other "Failed to parse response: " + the reader's text.
boost::asio::awaitable<tl::expected<token::TokenInfo, TokenCheckError>> get_token(
    const quelm_http_client::Client& client, quelm_common::url::Url endpoint, std::string_view service_token,
    std::string_view subject_token, Deadline deadline = std::nullopt);

}  // namespace keystone_middleware::api::check_token
