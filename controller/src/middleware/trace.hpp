// Request tracing: one DEBUG line when a request arrives and one when its answer leaves,
// an ERROR line for answers from 500 to 599. Every line carries the request's span:
// method, URI, version and headers, sensitive values hidden.
#pragma once

#include <string>

#include "quelm/common/log.hpp"

#include "quelm/server/handler.hpp"

namespace quelm_controller::middleware::trace {

// The span of a request: method, uri, version and headers (sensitive values hidden).
quelm_common::log::Span request_span(const quelm_server::Request& request);

quelm_server::Middleware trace_layer();

}  // namespace quelm_controller::middleware::trace
