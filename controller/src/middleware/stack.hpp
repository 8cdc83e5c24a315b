// The stack of steps every "/v1" request passes, outermost first: request id, sensitive
// request headers, trace, token check, sensitive response headers, role filter, request-id
// propagation.
#pragma once

#include "quelm/keystone/middleware.hpp"
#include "quelm/server/router.hpp"

namespace quelm_controller::middleware {

// Wraps every route of `api` (and every path's 405 answer) in the stack.
void apply_api_stack(quelm_server::Router& api, const keystone_middleware::middleware::AuthTokenLayer& auth);

}  // namespace quelm_controller::middleware
