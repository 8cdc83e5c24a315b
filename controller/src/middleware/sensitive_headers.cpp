/*
 * Flags the listed headers as sensitive, so that code which prints headers, such as the trace
 * step, can put a marker in place of their values. Both steps share one read-only list through its
 * pointer.
 */
#include "middleware/sensitive_headers.hpp"

namespace quelm_controller::middleware::sensitive_headers {

HeaderList make_sensitive_header_list() {
    return std::make_shared<const std::vector<std::string>>(
        std::vector<std::string>{"authorization", "cookie", "x-auth-token", "x-subject-token"});
}

quelm_server::Middleware mark_request_headers(HeaderList headers) {
    return [headers](quelm_server::Request request,
                     const quelm_server::Handler& next) -> boost::asio::awaitable<quelm_server::Response> {
        // Set before next is called, so steps further in see the flags.
        for (const auto& name : *headers) request.headers.mark_sensitive(name);
        co_return co_await next(std::move(request));
    };
}

quelm_server::Middleware mark_response_headers(HeaderList headers) {
    return [headers](quelm_server::Request request,
                     const quelm_server::Handler& next) -> boost::asio::awaitable<quelm_server::Response> {
        quelm_server::Response response = co_await next(std::move(request));
        // The answer's headers exist only once next has returned, so steps further out see these
        // flags.
        for (const auto& name : *headers) response.headers.mark_sensitive(name);
        co_return response;
    };
}

}  // namespace quelm_controller::middleware::sensitive_headers
