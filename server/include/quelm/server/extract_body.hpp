// Request extractors that read outside data with the common readers: the JSON body and
// query records. A refusal is a plain-text Response the handler returns unchanged.
#pragma once

#include <tl/expected.hpp>

#include <string>
#include <string_view>

#include "quelm/common/serde/query.hpp"
#include "quelm/common/serde/record.hpp"
#include "quelm/server/message.hpp"

namespace quelm_server::extract {

namespace texts {
inline constexpr std::string_view kMissingJsonContentType = "Expected request with `Content-Type: application/json`";
inline constexpr std::string_view kBodyTooLarge = "Failed to buffer the request body: length limit exceeded";
inline constexpr std::string_view kJsonSyntax = "Failed to parse the request body as JSON: ";
inline constexpr std::string_view kJsonData = "Failed to deserialize the JSON body into the target type: ";
}  // namespace texts

// Whether the request's Content-Type names JSON: "application/json" or an "application/"
// type with a "+json" suffix, parameters allowed.
bool has_json_content_type(const Request& request);

// The refusal for a body that the reader could not read: 400 for malformed JSON, 422 for
// JSON that does not fit the record.
Response json_rejection(const quelm_common::serde::Error& error);

// The common checks before the body is read: 415 without a JSON content type, 413 for a
// body over the server's limit.
std::optional<Response> json_body_precheck(const Request& request);

// How request bodies are read: with the default depth limit, and no text member may hold
// a NUL byte (refused as data, with the member's path).
inline constexpr quelm_common::serde::ReadOptions kBodyReadOptions = [] {
    quelm_common::serde::ReadOptions options;
    options.refuse_nul_in_texts = true;
    return options;
}();

// Reads the whole body as one T (a type with a serde record table or reader).
template <typename T>
tl::expected<T, Response> json_body(const Request& request) {
    if (auto refused = json_body_precheck(request)) return tl::make_unexpected(std::move(*refused));
    auto value = quelm_common::serde::from_json_text<T>(request.body, kBodyReadOptions);
    if (!value) return tl::make_unexpected(json_rejection(value.error()));
    return std::move(*value);
}

// The 400 answer for a query string that a query record cannot be read from.
Response query_rejection(const quelm_common::serde::QueryError& error);

// Reads a query record with `read`, a callable from QueryPairs to
// tl::expected<T, QueryError>.
template <typename Read>
auto query(const Request& request, Read read)
    -> tl::expected<typename decltype(read(std::declval<const quelm_common::serde::QueryPairs&>()))::value_type,
                    Response> {
    auto pairs = quelm_common::serde::QueryPairs::parse(request.query());
    auto value = read(pairs);
    if (!value) return tl::make_unexpected(query_rejection(value.error()));
    return std::move(*value);
}

}  // namespace quelm_server::extract
