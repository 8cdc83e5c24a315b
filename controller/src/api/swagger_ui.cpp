// The documentation page (Swagger UI, built into the program) and the document it shows.
#include <quelm_swagger_ui.hpp>
#include <quelm_web_pages.hpp>

#include <memory>

#include "api/openapi.hpp"
#include "quelm/common/serde/writer.hpp"
#include "quelm/server/static_files.hpp"

namespace quelm_controller::api {

quelm_server::Router create_swagger_ui_router(const nlohmann::json& document) {
    using quelm_server::static_files::content_type_for;
    using quelm_server::static_files::serve_bytes;
    quelm_server::Router router;

    auto text = std::make_shared<const std::string>(quelm_common::serde::to_json_text(document));
    router.route("GET", "/api-docs/openapi.json",
                 [text](quelm_server::Request) -> boost::asio::awaitable<quelm_server::Response> {
                     co_return quelm_server::Response::json(200, quelm_server::Body::shared(text));
                 });

    // Our own entry page and start script (settings: the one document, "BaseLayout").
    for (const auto& file : quelm_web::pages::files()) {
        std::string_view path = file.path;
        if (path.rfind("api-docs/", 0) != 0) continue;
        auto handler = serve_bytes(content_type_for(path), file.data);
        if (path == "api-docs/index.html") {
            router.route("GET", "/api-docs", handler);
            router.route("GET", "/api-docs/", handler);
        }
        std::string route = "/";
        route += path;
        router.route("GET", route, handler);
    }
    // The page library's scripts, styles and images.
    for (const auto& file : quelm_web::swagger_ui::files())
        router.route("GET", "/api-docs/" + std::string(file.path), serve_bytes(content_type_for(file.path), file.data));
    return router;
}

}  // namespace quelm_controller::api
