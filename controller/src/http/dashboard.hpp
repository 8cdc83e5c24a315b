// The operators' dashboard page, built into the program.
#pragma once

#include "quelm/server/handler.hpp"

namespace quelm_controller::http::dashboard {

// 200 "text/html; charset=utf-8" with the page, whatever the request.
boost::asio::awaitable<quelm_server::Response> dashboard_handler(quelm_server::Request request);

}  // namespace quelm_controller::http::dashboard
