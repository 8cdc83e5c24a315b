// Request ids: "x-request-id" is kept when the caller sent one and made otherwise; the
// id is attached to the request and copied into the response by the innermost step.
#pragma once

#include <string>

#include "quelm/server/handler.hpp"

namespace quelm_controller::middleware::request_id {

inline constexpr std::string_view kRequestIdHeader = "x-request-id";

// The request-id attachment that handlers read.
struct RequestId {
    std::string value;
};

// Makes request ids: "req-" followed by a fresh random (version 4) UUID in lower case.
struct UuidRequestId {
    std::string make_request_id() const;
};

// Outermost step: ensures the header and the attachment.
quelm_server::Middleware set_request_id(UuidRequestId maker = {});
// Innermost step: adds the request's id to a response that has none.
quelm_server::Middleware propagate_request_id();

}  // namespace quelm_controller::middleware::request_id
