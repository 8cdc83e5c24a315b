/*
 * Asks Keystone about one user token with a GET authorised by the service token, and turns the
 * HTTP answer into a typed result. Both public calls go through check_token_impl, which validates
 * the two tokens as header values, sends the request and maps the status. check_token then drops
 * the body, while get_token parses it into a TokenInfo. The error kinds keep a refused service
 * token apart from an invalid user token, so a caller can react differently to each.
 */
#include "quelm/keystone/api/check_token.hpp"

#include <string>
#include <utility>
#include <vector>

namespace keystone_middleware::api::util {

// Accepts tab and every byte from 0x20 up except 0x7f, so bytes of 0x80 and above pass. Carriage
// return and line feed are refused, which keeps a token from starting a header line of its own. An
// empty text passes.
tl::expected<SensitiveHeaderValue, InvalidHeaderValue> make_sensitive_header(std::string_view text) {
    // The unsigned type matters: as a negative signed char, a byte such as 0xe9 would fail the
    // 0x20 comparison.
    for (unsigned char c : text)
        if (!(c == '\t' || (c >= 0x20 && c != 0x7f))) return tl::unexpected(InvalidHeaderValue{});
    return SensitiveHeaderValue{quelm_common::secret::SecretString(text)};
}

}  // namespace keystone_middleware::api::util

namespace keystone_middleware::api::check_token {

namespace asio = boost::asio;
using quelm_http_client::Response;

TokenCheckError error_transform(const quelm_http_client::Error& error) {
    if (error.is_timeout()) return TokenCheckError::keystone_auth_timeout();
    return TokenCheckError::other("Failed to send request: " + error.text);
}

asio::awaitable<tl::expected<Response, TokenCheckError>> check_token_impl(const quelm_http_client::Client& client,
                                                                         quelm_common::url::Url endpoint,
                                                                         std::string_view service_token,
                                                                         std::string_view subject_token,
                                                                         Deadline deadline) {
    auto auth = util::make_sensitive_header(service_token);
    auto subject = util::make_sensitive_header(subject_token);
    // Both values are checked before anything is sent, and the error does not tell which of the
    // two was refused.
    if (!auth || !subject) co_return tl::unexpected(TokenCheckError::invalid_header_value());
    std::vector<quelm_http_client::Header> headers;
    headers.push_back({"x-auth-token", std::string(auth->value.expose()), true});
    headers.push_back({"x-subject-token", std::string(subject->value.expose()), true});
    headers.push_back({"openstack-identity-access-rules", "1.0", false});
    std::string method = "GET";
    std::string body;
    auto sent = co_await client.send(std::move(method), endpoint, std::move(headers), std::move(body), deadline);
    if (!sent) co_return tl::unexpected(error_transform(sent.error()));
    // 401 is about the service token and 404 about the user token. Only 200 is a success; a 503,
    // for example, ends as Other with the status and reason in its text.
    switch (sent->status) {
        case 200: co_return std::move(*sent);
        case 401: co_return tl::unexpected(TokenCheckError::middleware_auth_expired());
        case 404: co_return tl::unexpected(TokenCheckError::token_invalid());
        default:
            co_return tl::unexpected(TokenCheckError::other("Keystone authentication request failed with status: " +
                                                            std::to_string(sent->status) + " " + sent->reason));
    }
}

asio::awaitable<tl::expected<void, TokenCheckError>> check_token(const quelm_http_client::Client& client,
                                                                 quelm_common::url::Url endpoint,
                                                                 std::string_view service_token,
                                                                 std::string_view subject_token, Deadline deadline) {
    // The body is never read here, so a 200 with malformed JSON still counts as a valid token;
    // get_token reports the same answer as Other.
    auto answer = co_await check_token_impl(client, std::move(endpoint), service_token, subject_token, deadline);
    if (!answer) co_return tl::unexpected(std::move(answer.error()));
    co_return tl::expected<void, TokenCheckError>{};
}

asio::awaitable<tl::expected<token::TokenInfo, TokenCheckError>> get_token(const quelm_http_client::Client& client,
                                                                          quelm_common::url::Url endpoint,
                                                                          std::string_view service_token,
                                                                          std::string_view subject_token,
                                                                          Deadline deadline) {
    auto answer = co_await check_token_impl(client, std::move(endpoint), service_token, subject_token, deadline);
    if (!answer) co_return tl::unexpected(std::move(answer.error()));
    auto read = read_token_response(answer->body);
    if (!read) co_return tl::unexpected(TokenCheckError::other("Failed to parse response: " + read.error().text()));
    co_return std::move(read->token);
}

}  // namespace keystone_middleware::api::check_token
