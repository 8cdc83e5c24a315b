/*
 * Turns the module's error values into text by switching on their kind. A KeystoneError has two
 * forms: display() gives a readable sentence for logs and for nesting in other errors, while
 * debug() gives a structured form naming the kind and its one field. TokenCheckError has the
 * readable form only. The functions read the object and change nothing, so they can be called in
 * any order.
 */
#include "quelm/keystone/error.hpp"

namespace keystone_middleware {

std::string KeystoneError::display() const {
    switch (kind) {
        case Kind::TokenValidationFailed: return "Token validation failed: " + detail;
        case Kind::Timeout: return "Timeout waiting for token validation";
        case Kind::ServiceError: return "Keystone service error: " + detail;
        case Kind::SdkError: return "OpenStack SDK error: " + detail;
        case Kind::ConfigError: return "Configuration error: " + detail;
        case Kind::MissingHeader: return "Missing required header: " + detail;
        case Kind::InvalidHeader: return "Invalid header format: " + detail;
        case Kind::Internal: return "Internal error: " + detail;
    }
    // Reached only if kind holds none of the listed values; the caller then gets an empty string.
    return {};
}

std::string KeystoneError::debug() const {
    // Builds the form shared by the kinds that carry detail. A quote or backslash gets a backslash
    // in front so the closing quote stays unambiguous: detail a"b under MissingHeader gives
    // MissingHeader { header: "a\"b" }.
    auto with = [this](std::string_view name, std::string_view field) {
        std::string out(name);
        out += " { ";
        out += field;
        out += ": \"";
        for (char c : detail) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += "\" }";
        return out;
    };
    switch (kind) {
        case Kind::TokenValidationFailed: return with("TokenValidationFailed", "reason");
        case Kind::Timeout: return "Timeout";
        case Kind::ServiceError: return with("ServiceError", "source");
        case Kind::SdkError: return with("SdkError", "message");
        case Kind::ConfigError: return with("ConfigError", "message");
        case Kind::MissingHeader: return with("MissingHeader", "header");
        case Kind::InvalidHeader: return with("InvalidHeader", "header");
        case Kind::Internal: return with("Internal", "message");
    }
    return {};
}

}  // namespace keystone_middleware

namespace keystone_middleware::api::check_token {

std::string TokenCheckError::display() const {
    switch (kind) {
        case Kind::TokenInvalid: return "token invalid";
        case Kind::MiddlewareAuthExpired: return "middleware auth is expired";
        case Kind::KeystoneAuthTimeout: return "keystone auth timeout";
        // Backticks mark where the carried text starts and ends once this message is nested in
        // another: boom becomes Unknown error: `boom`.
        case Kind::Other: return "Unknown error: `" + text + "`";
    }
    return {};
}

}  // namespace keystone_middleware::api::check_token
