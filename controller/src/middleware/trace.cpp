#include "middleware/trace.hpp"

#include <fmt/format.h>

#include <chrono>

#include "quelm/common/log.hpp"

namespace quelm_controller::middleware::trace {

namespace {
constexpr std::string_view kTarget = "quelm_controller::middleware::trace";
constexpr std::string_view kHidden = "Sensitive";
}  // namespace

quelm_common::log::Span request_span(const quelm_server::Request& request) {
    std::string headers;
    for (const auto& h : request.headers) {
        if (!headers.empty()) headers += ", ";
        if (h.sensitive)
            headers += fmt::format("{:?}: {}", h.name, kHidden);
        else
            headers += fmt::format("{:?}: {:?}", h.name, h.value);
    }
    return quelm_common::log::Span{{"method", request.method},
                                   {"uri", request.target},
                                   {"version", request.version},
                                   {"headers", "{" + headers + "}"}};
}

quelm_server::Middleware trace_layer() {
    return [](quelm_server::Request request,
              const quelm_server::Handler& next) -> boost::asio::awaitable<quelm_server::Response> {
        namespace log = quelm_common::log;
        const auto start = std::chrono::steady_clock::now();
        const bool debug = log::enabled(log::Level::Debug, kTarget);
        const bool error = log::enabled(log::Level::Error, kTarget);
        log::Span span;
        if (debug || error) span = request_span(request);
        if (debug) log::debug(span, kTarget, "started processing request");

        quelm_server::Response response = co_await next(std::move(request));

        const auto latency =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        if (debug)
            log::debug(span, kTarget, "finished processing request latency={} ms status={}", latency, response.status);
        if (response.status >= 500 && response.status <= 599)
            log::error(span, kTarget, "response failed classification=Status code: {} {} latency={} ms",
                       response.status, quelm_server::reason_phrase(response.status), latency);
        co_return response;
    };
}

}  // namespace quelm_controller::middleware::trace
