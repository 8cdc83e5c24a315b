// The proxy program: its routes, its start-up and its listener.
#pragma once

#include "app/error.hpp"
#include "config/args.hpp"
#include "relay.hpp"
#include "state.hpp"

#include <quelm/keystone/middleware.hpp>
#include <quelm/server/router.hpp>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <optional>
#include <string>

namespace quelm_vnc_proxy {

using quelm_controller::app::AppError;

// The token route behind the identity-service layer and the admin-role filter (every
// request answered 401 with an empty body when `auth` has no client), merged with the
// console routes.
quelm_server::Router build_router(SharedState state, const keystone_middleware::middleware::AuthTokenLayer& auth,
                                  RelayTimeouts timeouts = {});

// `VNC_PROXY_PORT` read as a signed 32-bit decimal; 5125 when it is unset or not one.
std::int64_t port_from_env(const char* value);

// The start-up steps in order, then serving for as long as the process lives.
boost::asio::awaitable<tl::expected<void, AppError>> async_main(quelm_controller::config::Args args);

// The whole program: runtime with its 4 worker threads, start-up, exit status.
int run(int argc, char** argv);

}  // namespace quelm_vnc_proxy
