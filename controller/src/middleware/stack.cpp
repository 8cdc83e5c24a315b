/*
 * Wraps the API router in its chain of steps. The order is a requirement: the trace step copies
 * header values unless they are already flagged, so the request marking encloses it, and the role
 * filter reads token facts, so it sits inside the token check.
 */
#include "middleware/stack.hpp"

#include "middleware/auth/auth_by_role.hpp"
#include "middleware/request_id.hpp"
#include "middleware/sensitive_headers.hpp"
#include "middleware/trace.hpp"

namespace quelm_controller::middleware {

void apply_api_stack(quelm_server::Router& api, const keystone_middleware::middleware::AuthTokenLayer& auth) {
    auto sensitive = sensitive_headers::make_sensitive_header_list();
    // Applied innermost first.
    api.layer(request_id::propagate_request_id())
        .layer(auth::auth_by_role::allow_only_specific_roles(auth::roles_access_filter::ALLOWED_ROLES()))
        .layer(sensitive_headers::mark_response_headers(sensitive))
        .layer(auth.middleware())
        .layer(trace::trace_layer())
        .layer(sensitive_headers::mark_request_headers(sensitive))
        .layer(request_id::set_request_id());
}

}  // namespace quelm_controller::middleware
