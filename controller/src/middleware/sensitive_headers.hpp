// Marking of the headers whose values never reach a log line.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "quelm/server/handler.hpp"

namespace quelm_controller::middleware::sensitive_headers {

using HeaderList = std::shared_ptr<const std::vector<std::string>>;

// "authorization", "cookie", "x-auth-token", "x-subject-token", in this order.
HeaderList make_sensitive_header_list();

quelm_server::Middleware mark_request_headers(HeaderList headers);
quelm_server::Middleware mark_response_headers(HeaderList headers);

}  // namespace quelm_controller::middleware::sensitive_headers
