// The controller's HTTP application: the served router and the serving with graceful stop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <memory>
#include <system_error>

#include "quelm/keystone/middleware.hpp"
#include "quelm/server/router.hpp"
#include "quelm/server/server.hpp"

namespace quelm_controller::app::state {
struct AppState;
}

namespace quelm_controller::http {

// GET "/" and "/dashboard" to the dashboard page, the "/v1" API inside its stack (its handlers
// holding `state`), and the documentation routes.
quelm_server::Router build_router(std::shared_ptr<const app::state::AppState> state,
                                  const keystone_middleware::middleware::AuthTokenLayer& auth);

// Serves `router` on `socket` until `shutdown` completes, then stops gracefully.
boost::asio::awaitable<tl::expected<void, std::error_code>> serve(quelm_server::Router router,
                                                                   quelm_server::ListenSocket socket,
                                                                   boost::asio::awaitable<void> shutdown);

}  // namespace quelm_controller::http
