/*
 * Times each request around the rest of the chain and logs it under one span. The levels read
 * before the handler runs decide what is kept: with DEBUG on, the span is built at once and reused
 * for the later lines; with only ERROR on, the request head is copied and turned into a span only
 * for a 5xx answer; with neither, nothing is kept.
 */
#include "middleware/trace.hpp"

#include <chrono>

#include "quelm/common/log.hpp"

namespace quelm_controller::middleware::trace {

namespace {
constexpr std::string_view kTarget = "quelm_controller::middleware::trace";
constexpr std::string_view kHidden = "Sensitive";

// `text` in double quotes, with `"` and `\` escaped by a backslash. Control characters stay
// as they are: the log writer escapes them, once.
void append_quoted(std::string& out, std::string_view text) {
    out += '"';
    for (char c : text) {
        // The text a"b comes out as "a\"b", so a quote inside a value cannot be taken for its end.
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
}

// The span of a request line and its headers.
quelm_common::log::Span span_of(std::string_view method, std::string_view target, std::string_view version,
                                const quelm_server::Headers& request_headers) {
    std::string headers;
    for (const auto& h : request_headers) {
        if (!headers.empty()) headers += ", ";
        append_quoted(headers, h.name);
        headers += ": ";
        // The marker goes in without quotes, as in {"host": "x", "cookie": Sensitive}, which tells
        // it apart from a header whose value is that very word.
        if (h.sensitive)
            headers += kHidden;
        else
            append_quoted(headers, h.value);
    }
    return quelm_common::log::Span{{"method", std::string(method)},
                                   {"uri", std::string(target)},
                                   {"version", std::string(version)},
                                   {"headers", "{" + headers + "}"}};
}

// What the error line tells of a request, kept unformatted: most answers need no line at all.
struct RequestHead {
    std::string method;
    std::string target;
    std::string version;
    quelm_server::Headers headers;
};

}  // namespace

quelm_common::log::Span request_span(const quelm_server::Request& request) {
    return span_of(request.method, request.target, request.version, request.headers);
}

quelm_server::Middleware trace_layer() {
    return [](quelm_server::Request request,
              const quelm_server::Handler& next) -> boost::asio::awaitable<quelm_server::Response> {
        namespace log = quelm_common::log;
        const auto start = std::chrono::steady_clock::now();
        // Both levels are fixed here for the whole request, so a level changed while the handler
        // runs cannot lead a later branch to a span that was not filled.
        const bool debug = log::enabled(log::Level::Debug, kTarget);
        const bool error = log::enabled(log::Level::Error, kTarget);
        log::Span span;
        RequestHead head;
        if (debug) {
            span = request_span(request);
            log::debug(span, kTarget, "started processing request");
        } else if (error) {
            // Copied now because the request is moved into next below.
            head = RequestHead{request.method, request.target, request.version, request.headers};
        }

        quelm_server::Response response = co_await next(std::move(request));

        // The cast drops fractions: 1.9 ms is logged as 1.
        const auto latency =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        if (debug)
            log::debug(span, kTarget, "finished processing request latency={} ms status={}", latency, response.status);
        if (response.status >= 500 && response.status <= 599 && error) {
            // With DEBUG on, the span from the start line is still at hand.
            if (!debug) span = span_of(head.method, head.target, head.version, head.headers);
            log::error(span, kTarget, "response failed classification=Status code: {} {} latency={} ms",
                       response.status, quelm_server::reason_phrase(response.status), latency);
        }
        co_return response;
    };
}

}  // namespace quelm_controller::middleware::trace
