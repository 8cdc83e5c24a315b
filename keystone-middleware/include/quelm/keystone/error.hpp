// The errors of the identity-service library: KeystoneError for the client as a whole,
// TokenCheckError for one token check.
#pragma once

#include <string>
#include <string_view>

namespace keystone_middleware {

struct KeystoneError {
    enum class Kind {
        TokenValidationFailed,  // detail: the reason
        Timeout,
        ServiceError,           // detail: the HTTP client's error text
        SdkError,               // detail: the message
        ConfigError,            // detail: the message
        MissingHeader,          // detail: the header
        InvalidHeader,          // detail: the header
        Internal,               // detail: the message
    };
    Kind kind;
    std::string detail;

    static KeystoneError token_validation_failed(std::string reason) { return {Kind::TokenValidationFailed, std::move(reason)}; }
    static KeystoneError timeout() { return {Kind::Timeout, {}}; }
    static KeystoneError service_error(std::string source) { return {Kind::ServiceError, std::move(source)}; }
    static KeystoneError sdk_error(std::string message) { return {Kind::SdkError, std::move(message)}; }
    static KeystoneError config_error(std::string message) { return {Kind::ConfigError, std::move(message)}; }
    static KeystoneError missing_header(std::string header) { return {Kind::MissingHeader, std::move(header)}; }
    static KeystoneError invalid_header(std::string header) { return {Kind::InvalidHeader, std::move(header)}; }
    static KeystoneError internal(std::string message) { return {Kind::Internal, std::move(message)}; }

    // "OpenStack SDK error: ..." and the other fixed texts.
    std::string display() const;
    // The kind with its one named field: `SdkError { message: "..." }`, `Timeout`.
    std::string debug() const;
    bool operator==(const KeystoneError&) const = default;
};

}  // namespace keystone_middleware

namespace keystone_middleware::api::check_token {

struct TokenCheckError {
    enum class Kind { TokenInvalid, MiddlewareAuthExpired, KeystoneAuthTimeout, Other };
    Kind kind;
    std::string text;  // Other only

    static TokenCheckError token_invalid() { return {Kind::TokenInvalid, {}}; }
    static TokenCheckError middleware_auth_expired() { return {Kind::MiddlewareAuthExpired, {}}; }
    static TokenCheckError keystone_auth_timeout() { return {Kind::KeystoneAuthTimeout, {}}; }
    static TokenCheckError other(std::string text) { return {Kind::Other, std::move(text)}; }
    // A header value the HTTP layer refuses.
    static TokenCheckError invalid_header_value() { return other("InvalidHeaderValue"); }
    // A receive on an update channel that failed.
    static TokenCheckError recv_error(std::string_view channel_text) { return other("RecvError: " + std::string(channel_text)); }

    // "token invalid", "middleware auth is expired", "keystone auth timeout", "Unknown error: `...`".
    std::string display() const;
    bool operator==(const TokenCheckError&) const = default;
};

}  // namespace keystone_middleware::api::check_token
