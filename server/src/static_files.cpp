/*
 * Chooses a content type by file ending and makes handlers that answer with bytes held elsewhere.
 */
#include "quelm/server/static_files.hpp"

#include <utility>

namespace quelm_server::static_files {

std::string_view content_type_for(std::string_view path) {
    static const std::pair<std::string_view, std::string_view> kTypes[] = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},
        {".map", "application/json"},
        {".txt", "text/plain; charset=utf-8"},
    };
    for (const auto& [ext, type] : kTypes)
        if (path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext) return type;
    return "application/octet-stream";
}

// Only views are captured: the type and the data must outlive the handler and its responses.
Handler serve_bytes(std::string_view content_type, std::string_view data) {
    return [content_type, data](Request) -> boost::asio::awaitable<Response> {
        co_return Response::with_type(200, content_type, Body::borrowed(data));
    };
}

}  // namespace quelm_server::static_files
