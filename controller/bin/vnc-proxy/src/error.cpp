/*
 * Turns each failure kind into one status and one fixed text, shared by the log form and the HTTP
 * answer. The log form adds the detail for wrapping kinds, while the answer is built from the
 * fixed text alone.
 */
#include "error.hpp"

namespace quelm_vnc_proxy {

namespace {

struct Answer {
    int status;
    std::string_view text;  // the display text, or its fixed part for a wrapping variant
};

Answer answer_of(VncError::Kind kind) {
    using Kind = VncError::Kind;
    switch (kind) {
        case Kind::VeNotFound: return {404, "VE not found"};
        case Kind::VeNotRunning: return {409, "VE is not running"};
        case Kind::NodeNotFound: return {404, "Node not found"};
        case Kind::InvalidToken: return {401, "Invalid or expired token"};
        case Kind::Database: return {500, "Database error"};
        case Kind::WebSocket: return {500, "WebSocket error"};
        case Kind::Internal: return {500, "Internal error"};
        case Kind::MissingWebSocketKey: return {400, "Missing or invalid Sec-WebSocket-Key header"};
    }
    // Reached only by a value outside the enumerators; the switch has no default label, so
    // compilers can warn about a new kind without a case.
    return {500, "Internal error"};
}

// A new kind that carries a detail must be listed here, or its detail is missing from `display`.
bool wraps(VncError::Kind kind) {
    return kind == VncError::Kind::Database || kind == VncError::Kind::WebSocket || kind == VncError::Kind::Internal;
}

}  // namespace

std::string VncError::display() const {
    std::string text(answer_of(kind_).text);
    if (wraps(kind_)) text += ": " + detail_;
    return text;
}

quelm_server::Response VncError::into_response() const {
    const Answer answer = answer_of(kind_);
    return quelm_server::Response::text(answer.status, std::string(answer.text));
}

}  // namespace quelm_vnc_proxy
