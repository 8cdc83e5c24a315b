#include "app/startup.hpp"

#include "app/listener.hpp"
#include "app/memory_trim.hpp"
#include "app/node/node_service.hpp"
#include "app/node/nodes_list.hpp"
#include "app/notification/service.hpp"
#include "app/state.hpp"
#include "config/loader.hpp"
#include "db/repository/durable_task_storage.hpp"
#include "db/repository/node.hpp"
#include "db/startup.hpp"
#include "http/app.hpp"
#include "task/restart.hpp"

#include <quelm/common/log.hpp>
#include <quelm/common/url.hpp>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <csignal>
#include <variant>
#include <vector>

namespace quelm_controller::app {

namespace {

constexpr std::string_view kTarget = "quelm_controller";

// How long a graceful stop waits for the step actions of runs under way.
constexpr std::chrono::seconds kActionsGrace{10};

namespace log = quelm_common::log;

// SIGINT and SIGTERM (the signal a service manager stops a unit with) caught from the moment
// this is made: installing the handlers replaces any disposition inherited at start, SIG_IGN
// included. A signal that comes before the wait begins is kept for it, so one sent as soon as
// the service says it listens stops it gracefully.
struct StopSignals {
    explicit StopSignals(const boost::asio::any_io_executor& executor) : signals(executor) {
        for (int number : {SIGINT, SIGTERM}) {
            boost::system::error_code ec;
            signals.add(number, ec);
            if (ec && !added) added = ec;
        }
        // Both or neither: a handler left for one signal would catch it with no wait to stop on it.
        if (added) {
            boost::system::error_code cleared;
            signals.clear(cleared);
        }
    }
    boost::asio::signal_set signals;
    boost::system::error_code added;
};

StartupResult handler_failure(const boost::system::error_code& ec) {
    return tl::unexpected(
        AppError::message("Failed to install Ctrl+C handler: " + quelm_common::socket::IoError::from_code(ec).text()));
}

// Waits for SIGINT or SIGTERM, then cancels `shutdown`. Both handlers go when the wait ends
// (the default disposition comes back), so a second signal of either kind during the stop ends
// the process at once.
boost::asio::awaitable<StartupResult> wait_for_stop_signal(StopSignals& stop, ShutdownToken shutdown) {
    if (stop.added) co_return handler_failure(stop.added);
    boost::system::error_code ec;
    co_await stop.signals.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    boost::system::error_code cleared;
    stop.signals.clear(cleared);
    if (ec) co_return handler_failure(ec);
    shutdown.cancel();
    log::info(kTarget, "Shutdown signal received");
    co_return StartupResult{};
}

boost::asio::awaitable<StartupResult> serve_until_stop_signal(quelm_server::Router router,
                                                              quelm_common::socket::ListenerType listener,
                                                              ShutdownToken shutdown, StopSignals& stop);

// Authentication settings that let the service start but answer no "/v1" request: said once
// here rather than only request by request.
void warn_of_refusing_authentication(const config::auth::Config& auth) {
    if (!auth.keystone) {
        log::warn(kTarget,
                  "No [auth.keystone] section is configured: every /v1 request will be refused with 401 until one is");
        return;
    }
    if (!auth.connection.require_https) return;
    const auto url = quelm_common::url::Url::parse(auth.keystone->auth_url);
    if (url && url->scheme() == "http") {
        log::warn(kTarget,
                  "auth.keystone.auth_url is http:// while auth.connection.require_https is true: the identity service "
                  "is never called, so every /v1 request with a token is answered 500 (empty body) and one without 401; "
                  "set auth.connection.require_https = false or use an https:// auth_url");
    }
}

}  // namespace

boost::asio::awaitable<StartupResult> async_main(config::Args args) {
    const auto started_at = std::chrono::steady_clock::now();
    // 1. Configuration: the file named by --config with the command line's listener options
    //    laid over it. Nothing has been logged yet.
    auto loaded = config::load_config(args);
    if (!loaded) co_return tl::unexpected(AppError::diagnostic(loaded.error()));
    const config::AppConfig config = std::move(*loaded);

    // 2. Logging, once and process-wide, filtered by QUELM_LOG.
    log::init_from_env();

    // 3. Database pool from the `database` section.
    // 4. INFO "Database connection established".
    // 5. Schema migrations; INFO "Database migrations completed".
    // (A named value: g++ 12 destroys temporaries inside a co_await expression twice.)
    const config::DatabaseConfig database_config = config.database;
    auto db = co_await db::open_and_migrate(database_config);
    if (!db) co_return tl::unexpected(AppError::message(db.error().display()));
    // 6. Durable task engine over the database storage, with the connection and the node registry.
    auto nodes = node::make_nodes_list();
    const node::NodesListOwner nodes_owner(nodes);
    auto engine =
        durable_tasks::engine::DurableExecutionEngine::builder(
            std::make_shared<db::repository::durable_task::DbPersistentStorage>(*db))
            .with_extension(*db)
            .with_extension(nodes)
            .build();

    // 7. Nodes listed in the configuration, written with create_or_update; a failure is
    //    logged and the next node follows.
    const std::vector<config::NodeConfig> configured = config.nodes.value_or(std::vector<config::NodeConfig>{});
    for (const auto& node : configured) {
        auto stored = co_await db::repository::node::NodeRepository::create_or_update(*db, node);
        if (!stored)
            log::error(kTarget, "Failed to create/update node {} in database: {}", node.id, stored.error().display());
    }

    // 8. The shutdown token. It also ends the engine's tries of final writes that storage
    //    refuses: their tasks resume at the next start.
    ShutdownToken shutdown;
    shutdown.on_cancel([engine] { engine.stop(); });

    // 9. Notification sender, when a `notification` section is present.
    if (config.notification) {
        auto executor = co_await boost::asio::this_coro::executor;
        notification::start_notification_service(executor, *config.notification, shutdown);
    }
    // 10. AppState.
    const auto app_state = std::make_shared<const AppState>(AppState{config, *db, nodes, engine, started_at});
    // 11. One NodeManager per stored node.
    auto initialize = node::NodeService::initialize_node_managers(*app_state);
    auto initialized = co_await std::move(initialize);
    if (!initialized) co_return tl::unexpected(AppError::message(initialized.error().display()));
    // 12. The nodes' connection tasks.
    const auto node_executor = co_await boost::asio::this_coro::executor;
    node::NodeService::start_all_grpc_connections(*app_state, node_executor);
    // 13. Restart of unfinished durable tasks and the delegated-task checker.
    auto restart = task::restart_durable_tasks(engine, *db, shutdown, config.durable_tasks);
    auto restarted = co_await std::move(restart);
    if (!restarted) co_return tl::unexpected(AppError::message(restarted.error().display()));
    // 14. HTTP application: the "/v1" API inside its middleware stack, the dashboard and the
    //     documentation. The identity-service connection settings read the CA bundle first;
    //     the token-check layer is built from the `auth` settings once its client exists.
    auto identity_connection = config.auth.connection.parse_config();
    if (!identity_connection) co_return tl::unexpected(AppError::message(identity_connection.error()));
    const auto executor = co_await boost::asio::this_coro::executor;
    auto auth_layer = keystone_middleware::middleware::AuthTokenLayer::try_new(
        executor, config.auth.keystone, config.auth.cache, std::move(*identity_connection));
    if (!auth_layer) co_return tl::unexpected(AppError::message(auth_layer.error().display()));
    warn_of_refusing_authentication(config.auth);
    quelm_server::Router router = http::build_router(app_state, *auth_layer);

    // 15. Listener. SIGINT and SIGTERM are caught before the service says it listens.
    StopSignals stop(executor);
    auto listener = co_await create_config_based_listener(config.listener);
    if (!listener) co_return tl::unexpected(AppError::message("Failed to create listener: " + listener.error().to_string()));
    if (listener->is_tcp()) {
        boost::system::error_code ec;
        auto local = listener->tcp().local_endpoint(ec);
        if (ec) {
            co_return tl::unexpected(AppError::message(
                "Failed to get local address: " + quelm_common::socket::IoError::from_code(ec).text()));
        }
        log::info(kTarget, "Management service listening on http://{}", quelm_common::socket::endpoint_text(local));
    } else {
        log::info(kTarget, "Management service listening on Unix socket");
    }

    // 16. Serve until the shutdown signal, then stop gracefully.
    auto served = co_await serve_until_stop_signal(std::move(router), std::move(*listener), shutdown, stop);
    if (!served) co_return served;
    log::info(kTarget, "Management service stopped.");
    // The engine stopped with the signal: no step action begins any more. The node calls
    // under way get their answers, and those are recorded, before the connections close
    // (a call has no deadline of its own: a node that does not answer holds the stop for
    // kActionsGrace at most, and its unrecorded step is sent again at the next start).
    auto settle = engine.wait_for_actions(kActionsGrace);
    co_await std::move(settle);
    // The connection tasks end before the runtime does, so that no gRPC completion is left
    // to reach a runtime that is gone.
    co_await node::NodeService::stop_all_grpc_connections(nodes);
    // The runs still waiting for a node's outcome end without writing anything: their tasks
    // resume at the next start. Nothing of theirs is left behind for the runtime's end.
    engine.end_waits();
    co_return StartupResult{};
}

boost::asio::awaitable<StartupResult> serve(quelm_server::Router router, quelm_common::socket::ListenerType listener,
                                            ShutdownToken shutdown) {
    const auto executor = co_await boost::asio::this_coro::executor;
    StopSignals stop(executor);
    co_return co_await serve_until_stop_signal(std::move(router), std::move(listener), shutdown, stop);
}

namespace {

boost::asio::awaitable<StartupResult> serve_until_stop_signal(quelm_server::Router router,
                                                              quelm_common::socket::ListenerType listener,
                                                              ShutdownToken shutdown, StopSignals& stop) {
    // The server takes the listening descriptor over.
    const bool is_tcp = listener.is_tcp();
    boost::system::error_code ec;
    const int fd = std::visit([&ec](auto& acceptor) { return static_cast<int>(acceptor.release(ec)); },
                              listener.acceptor());
    if (ec) co_return tl::unexpected(AppError::message(quelm_common::socket::IoError::from_code(ec).text()));
    quelm_server::ListenSocket socket{is_tcp ? quelm_server::ListenSocket::Kind::Tcp : quelm_server::ListenSocket::Kind::Unix,
                                      fd};

    // The graceful stop begins once a stop signal has cancelled the token.
    auto stop_trigger = [](StopSignals& stop, ShutdownToken token) -> boost::asio::awaitable<void> {
        auto waited = co_await wait_for_stop_signal(stop, token);
        if (!waited) {
            log::error(kTarget, "{}", waited.error().rendering());
            co_await token.cancelled();
        }
    };
    auto served = co_await http::serve(std::move(router), socket, stop_trigger(stop, shutdown));
    if (!served) co_return tl::unexpected(AppError::message(quelm_common::socket::IoError::from_code(served.error()).text()));
    co_return StartupResult{};
}

}  // namespace

boost::asio::awaitable<StartupResult> shutdown_signal(ShutdownToken shutdown) {
    const auto executor = co_await boost::asio::this_coro::executor;
    StopSignals stop(executor);
    co_return co_await wait_for_stop_signal(stop, shutdown);
}

int run_controller(int argc, char** argv) {
    auto args = config::parse_args_or_exit(argc, argv);
    const MemoryTrimmer trimmer;
    return run_program(async_main(std::move(args)), OnFailure::stop_runtime);
}

}  // namespace quelm_controller::app
