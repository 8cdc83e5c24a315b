/*
 * Carries one id per request through the chain: set_request_id leaves it in both the request
 * header and the extensions, and propagate_request_id, running further in, reads the header and
 * writes it to the answer. The second step makes no id itself, so a request that reaches it
 * without the header gets none in its answer.
 */
#include "middleware/request_id.hpp"

#include <quelm/common/uuid.hpp>

namespace quelm_controller::middleware::request_id {

std::string UuidRequestId::make_request_id() const { return "req-" + quelm_common::uuid::Uuid::new_v4().to_string(); }

quelm_server::Middleware set_request_id(UuidRequestId maker) {
    return [maker](quelm_server::Request request,
                   const quelm_server::Handler& next) -> boost::asio::awaitable<quelm_server::Response> {
        if (const std::string* existing = request.headers.find(kRequestIdHeader)) {
            // An attachment that is already there stays, even if it differs from the header.
            if (!request.extensions.contains<RequestId>()) request.extensions.insert(RequestId{*existing});
        } else {
            std::string id = maker.make_request_id();
            request.extensions.insert(RequestId{id});
            request.headers.add(kRequestIdHeader, std::move(id));
        }
        co_return co_await next(std::move(request));
    };
}

quelm_server::Middleware propagate_request_id() {
    return [](quelm_server::Request request,
              const quelm_server::Handler& next) -> boost::asio::awaitable<quelm_server::Response> {
        const std::string* header = request.headers.find(kRequestIdHeader);
        // Copied out before the request is moved into next, after which the header pointer must
        // not be used.
        std::string id = header ? *header : std::string();
        const bool had = header != nullptr;
        quelm_server::Response response = co_await next(std::move(request));
        if (had && !response.headers.contains(kRequestIdHeader)) response.headers.add(kRequestIdHeader, std::move(id));
        co_return response;
    };
}

}  // namespace quelm_controller::middleware::request_id
