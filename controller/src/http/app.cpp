/*
 * Assembles the HTTP routes and runs the server on them. The order in build_router matters: the
 * API router gets its middleware, authentication included, before it is merged, so the dashboard
 * and documentation routes stay outside that stack.
 */
#include "http/app.hpp"

#include "api/openapi.hpp"
#include "http/dashboard.hpp"
#include "middleware/stack.hpp"

namespace quelm_controller::http {

quelm_server::Router build_router(std::shared_ptr<const app::state::AppState> state,
                                  const keystone_middleware::middleware::AuthTokenLayer& auth) {
    api::RouterWithDocument api = api::create_openapi_router(state);
    middleware::apply_api_stack(api.router, auth);

    quelm_server::Router app;
    app.route("GET", "/", &dashboard::dashboard_handler);
    app.merge(std::move(api.router));
    app.route("GET", "/dashboard", &dashboard::dashboard_handler);
    // Moving api.router out above left api.document intact, as it is a separate member.
    app.merge(api::create_swagger_ui_router(api.document));
    return app;
}

boost::asio::awaitable<tl::expected<void, std::error_code>> serve(quelm_server::Router router,
                                                                   quelm_server::ListenSocket socket,
                                                                   boost::asio::awaitable<void> shutdown) {
    // The server lives in the coroutine frame, so it outlasts the awaited serve call.
    quelm_server::Server server(std::move(router));
    co_return co_await server.serve(socket, std::move(shutdown));
}

}  // namespace quelm_controller::http
