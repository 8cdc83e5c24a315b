/*
 * Judges whether a request's body may be parsed as JSON and turns failures into text answers. The
 * precheck covers what is known before parsing, the media type and the size; the two rejection
 * functions map errors found while parsing to a status and a message.
 */
#include "quelm/server/extract_body.hpp"

#include <cctype>

namespace quelm_server::extract {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool ends_with_ci(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && iequals(s.substr(s.size() - suffix.size()), suffix);
}

}  // namespace

bool has_json_content_type(const Request& request) {
    const std::string* header = request.headers.find("content-type");
    if (!header) return false;
    std::string_view media = *header;
    // Parameters such as "; charset=utf-8" are cut off; without a ';' find gives npos and substr
    // keeps the whole value.
    media = trim(media.substr(0, media.find(';')));
    auto slash = media.find('/');
    if (slash == std::string_view::npos) return false;
    std::string_view type = trim(media.substr(0, slash));
    std::string_view subtype = trim(media.substr(slash + 1));
    if (!iequals(type, "application") || subtype.empty()) return false;
    if (iequals(subtype, "json")) return true;
    auto plus = subtype.rfind('+');
    // A structured suffix counts too, but needs a name before it: "ld+json" has its plus at 2 = 7
    // - 5 and passes, a bare "+json" has it at 0 and fails.
    return plus != std::string_view::npos && plus > 0 && ends_with_ci(subtype, "+json") && plus == subtype.size() - 5;
}

// The type is tested first, so an oversized body of another type gets 415, not 413.
std::optional<Response> json_body_precheck(const Request& request) {
    if (!has_json_content_type(request)) return Response::text(415, std::string(texts::kMissingJsonContentType));
    if (request.body_too_large) return Response::text(413, std::string(texts::kBodyTooLarge));
    return std::nullopt;
}

Response json_rejection(const quelm_common::serde::Error& error) {
    if (error.is_syntax()) return Response::text(400, std::string(texts::kJsonSyntax) + error.text());
    return Response::text(422, std::string(texts::kJsonData) + error.text());
}

Response query_rejection(const quelm_common::serde::QueryError& error) {
    return Response::text(400, error.rejection_text());
}

}  // namespace quelm_server::extract
