// The controller's start-up sequence, its serving step and its entry.
#pragma once

#include "app/runner.hpp"
#include "app/shutdown.hpp"
#include "config/args.hpp"

#include <quelm/common/socket.hpp>
#include <quelm/server/router.hpp>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

namespace quelm_controller::app {

// Starts everything in order and serves until the shutdown signal; completes with the first
// fatal failure otherwise.
boost::asio::awaitable<StartupResult> async_main(config::Args args);

// Serves `router` on `listener` until `shutdown_signal` has cancelled `shutdown`, then stops
// gracefully (requests in progress get up to 30 seconds).
boost::asio::awaitable<StartupResult> serve(quelm_server::Router router, quelm_common::socket::ListenerType listener,
                                            ShutdownToken shutdown);

// Waits for SIGINT or SIGTERM, then cancels `shutdown` and logs "Shutdown signal received". The
// handlers are installed on the first call, whatever the disposition the process was started with.
boost::asio::awaitable<StartupResult> shutdown_signal(ShutdownToken shutdown);

// The whole program: command line, runtime with its 4 worker threads, start-up, exit status.
int run_controller(int argc, char** argv);

}  // namespace quelm_controller::app
