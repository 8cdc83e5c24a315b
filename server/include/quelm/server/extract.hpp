// Request extractors: path parameters, typed. A value that does not convert is answered
// with a plain-text 400 before the handler runs; handlers return the carried Response.
//
// A text with a NUL byte names nothing a route can store, send to a node or find (no
// stored text can hold one): path_text refuses it like a value that is no text, path_key
// hands it to the routes that look the text up, which answer as for a missing row.
#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quelm/server/message.hpp"

namespace quelm_server::extract {

// Decodes %XX escapes; nullopt for a malformed escape or a result that is not UTF-8.
std::optional<std::string> percent_decode(std::string_view text);

// A decimal 32-bit unsigned number with an optional leading "+" ("+3", "003").
std::optional<std::uint32_t> parse_u32(std::string_view text);

// The percent-decoded text of the path parameter `name` of the matched route; one with
// a NUL byte is refused.
tl::expected<std::string, Response> path_text(const Request& request, std::string_view name);

// The text of a path parameter that the route looks up. `names_nothing` is set for a text
// with a NUL byte: the handler answers with its not-found answer and asks nobody.
struct PathKey {
    std::string text;
    bool names_nothing = false;
};
tl::expected<PathKey, Response> path_key(const Request& request, std::string_view name);

tl::expected<std::uint32_t, Response> path_u32(const Request& request, std::string_view name);

// The path parameter `name` converted by `parse` (a callable from std::string_view to an
// optional value); `type_name` names the expected type in the refusal text.
template <typename Parse>
auto path_with(const Request& request, std::string_view name, std::string_view type_name, Parse parse)
    -> tl::expected<typename decltype(parse(std::string_view{}))::value_type, Response>;

Response invalid_path_parameter(std::string_view name, std::string_view value, std::string_view type_name);

template <typename Parse>
auto path_with(const Request& request, std::string_view name, std::string_view type_name, Parse parse)
    -> tl::expected<typename decltype(parse(std::string_view{}))::value_type, Response> {
    auto text = path_text(request, name);
    if (!text) return tl::make_unexpected(std::move(text.error()));
    auto value = parse(std::string_view(*text));
    if (!value) return tl::make_unexpected(invalid_path_parameter(name, *text, type_name));
    return std::move(*value);
}

}  // namespace quelm_server::extract
