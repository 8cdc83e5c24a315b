#include "app.hpp"

#include "app/listener.hpp"
#include "app/memory_trim.hpp"
#include "app/runner.hpp"
#include "config/loader.hpp"
#include "error.hpp"
#include "middleware/auth/auth_by_role.hpp"
#include "novnc.hpp"
#include "tls.hpp"
#include "token.hpp"

#include <quelm/common/log.hpp>
#include <quelm/common/socket.hpp>
#include <quelm/server/extract.hpp>
#include <quelm/server/server.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>
#include <cstdlib>
#include <vector>

namespace quelm_vnc_proxy {

namespace asio = boost::asio;
namespace log = quelm_common::log;
using quelm_server::Request;
using quelm_server::Response;

namespace {

constexpr std::int64_t kDefaultPort = 5125;

// Without an identity-service client no console token may be issued at all.
quelm_server::Middleware refuse_all() {
    return [](Request, const quelm_server::Handler&) -> asio::awaitable<Response> { co_return Response::empty(401); };
}

// Serving has no end of its own: the process is terminated.
asio::awaitable<void> never() {
    asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<tl::expected<quelm_common::socket::ListenerType, AppError>> open_listener() {
    auto executor = co_await asio::this_coro::executor;
    auto inherited = quelm_common::socket::try_fd_socket(executor, 0);
    if (inherited) {
        log::info(kTarget, "Using fd 0 socket");
        co_return std::move(*inherited);
    }
    log::error(kTarget, "Failed to create listener: {}", inherited.error().to_string());
    const std::int64_t port = port_from_env(std::getenv("VNC_PROXY_PORT"));
    log::info(kTarget, "Listening on 0.0.0.0:{}", port);
    if (port < 0 || port > 65535) co_return tl::unexpected(AppError::message("invalid socket address"));
    const quelm_controller::config::ListenerConfig tcp =
        quelm_controller::config::TcpListener{"0.0.0.0", static_cast<std::uint16_t>(port)};
    auto bound = co_await quelm_controller::app::create_config_based_listener(tcp);
    if (!bound) co_return tl::unexpected(AppError::message(bound.error().to_string()));
    co_return std::move(*bound);
}

}  // namespace

std::int64_t port_from_env(const char* value) {
    if (!value) return kDefaultPort;
    std::string_view text(value);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return kDefaultPort;
    std::int32_t port = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (ec != std::errc() || end != text.data() + text.size()) return kDefaultPort;
    // from_chars reads a leading "-" itself; a lone sign has no digits and failed above.
    return port;
}

quelm_server::Router build_router(SharedState state, const keystone_middleware::middleware::AuthTokenLayer& auth,
                                  RelayTimeouts timeouts) {
    using namespace quelm_controller::middleware::auth;
    // The identity check wraps the POST handler alone: another method is answered 405 by the
    // router before any token is looked at. It runs on the request's head, so a refused
    // request's body is never read.
    quelm_server::Handler issue = [state](Request request) { return create_vnc_token(state, std::move(request)); };
    std::vector<quelm_server::Middleware> checks;
    if (auth.has_client())
        checks = {auth.middleware(), auth_by_role::allow_only_specific_roles(roles_access_filter::ALLOWED_ROLES())};
    else
        checks = {refuse_all()};
    quelm_server::Router tokens;
    tokens.route("POST", "/v1/nodes/{node_id}/ves/{ve_id}/vnc", checks, std::move(issue));

    quelm_server::Router console;
    console.route("GET", "/v1/vnc/{ve_id}", [state, timeouts](Request request) {
        return vnc_websockify_handler(state, std::move(request), timeouts);
    });
    console.route("GET", "/vnc/{*path}", [](Request request) -> asio::awaitable<Response> {
        std::string path = request.path_params.empty() ? std::string() : request.path_params.front().second;
        auto decoded = quelm_server::extract::percent_decode(path);
        std::string given = decoded ? std::move(*decoded) : std::move(path);
        co_return co_await serve_novnc_static(std::move(given));
    });
    console.route("GET", "/vnc_lite.html", [](Request) { return serve_novnc_static("vnc_lite.html"); });

    quelm_server::Router app;
    app.merge(std::move(tokens));
    app.merge(std::move(console));
    return app;
}

asio::awaitable<tl::expected<void, AppError>> async_main(quelm_controller::config::Args args) {
    log::init_from_env();
    log::info(kTarget, "Starting QUELM VNC Proxy");

    auto loaded = quelm_controller::config::load_config(args);
    if (!loaded) co_return tl::unexpected(AppError::diagnostic(loaded.error()));
    const quelm_controller::config::AppConfig config = std::move(*loaded);

    auto db = quelm_controller::db::pool::establish_connection_with_config(config.database);
    if (!db) co_return tl::unexpected(AppError::message(db.error().display()));

    auto tls = build_tls_connector(config.tls);
    if (!tls) {
        log::error(kTarget, "Failed to build TLS connector: {}", tls.error());
        co_return tl::unexpected(AppError::message(tls.error()));
    }
    if (*tls)
        log::info(kTarget, "TLS connector configured with custom certificates");
    else
        log::info(kTarget, "Using default TLS configuration");

    SharedState state = AppState::create(std::move(*db), config.vnc_proxy.token_ttl_secs, config.vnc_proxy.external_url,
                                         std::move(*tls));
    auto executor = co_await asio::this_coro::executor;
    start_cleanup_task(executor, state->token_cache);

    auto identity_connection = config.auth.connection.parse_config();
    if (!identity_connection) co_return tl::unexpected(AppError::message(identity_connection.error()));
    // Without `auth.keystone` the layer holds no client and the token route refuses all.
    auto auth = keystone_middleware::middleware::AuthTokenLayer::try_new(executor, config.auth.keystone, config.auth.cache,
                                                                         std::move(*identity_connection));
    if (!auth) co_return tl::unexpected(AppError::message(auth.error().display()));
    quelm_server::Router router = build_router(state, *auth);

    auto listener = co_await open_listener();
    if (!listener) co_return tl::unexpected(listener.error());
    const bool is_tcp = listener->is_tcp();
    boost::system::error_code ec;
    const int fd = std::visit([&ec](auto& acceptor) { return static_cast<int>(acceptor.release(ec)); },
                              listener->acceptor());
    if (ec) co_return tl::unexpected(AppError::message(quelm_common::socket::IoError::from_code(ec).text()));
    quelm_server::Server server(std::move(router));
    // What a burst of connections left in the allocator's arenas goes back to the system.
    const quelm_controller::app::MemoryTrimmer trimmer;
    const quelm_server::ListenSocket socket{is_tcp ? quelm_server::ListenSocket::Kind::Tcp : quelm_server::ListenSocket::Kind::Unix,
                                            fd};
    auto served = co_await server.serve(socket, never());
    if (!served)
        co_return tl::unexpected(AppError::message(quelm_common::socket::IoError::from_code(served.error()).text()));
    co_return tl::expected<void, AppError>{};
}

namespace {

// The proxy's own help: it takes the controller's command line, but of it uses only --config.
const quelm_controller::config::Help& help() {
    static const quelm_controller::config::Help text{
        "quelm-vnc-proxy",
        "QUELM console proxy: issues short-lived console tokens for running VEs and relays a browser's WebSocket to "
        "the VE's node VNC endpoint, serving the browser VNC client itself",
        "Path to the configuration file (the controller's; .toml, .json, .yaml/.yml, .ini or .json5); the proxy uses "
        "its database, auth, tls and vnc_proxy sections. If omitted, defaults are used",
        false,
        "Listening: the socket inherited on descriptor 0 (TCP or Unix), or else TCP port VNC_PROXY_PORT (default "
        "5125) on all IPv4 interfaces. The listener section and the listener options have no effect.\n"
        "Serves: POST /v1/nodes/{node_id}/ves/{ve_id}/vnc (a console token and its vnc_url; needs auth.keystone and "
        "an admin token in x-auth-token), the console WebSocket, and the browser client below /vnc/."};
    return text;
}

}  // namespace

int run(int argc, char** argv) {
    auto args = quelm_controller::config::parse_args_or_exit(argc, argv, help());
    // Relays and the cleanup task end with the process.
    return quelm_controller::app::run_program(async_main(std::move(args)), quelm_controller::app::OnFailure::exit_at_once);
}

}  // namespace quelm_vnc_proxy
