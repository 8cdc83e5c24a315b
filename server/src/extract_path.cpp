/*
 * Turns the raw path parameters of a matched request into text, keys or numbers, or into the
 * answer that refuses them. The text and key readers go through decoded_param, which finds the
 * parameter by name and undoes its percent-encoding; they differ only in how they treat a NUL. A
 * value that cannot be converted gives 400, a name the route lacks gives 500.
 */
#include <fmt/format.h>

#include "quelm/server/extract.hpp"

namespace quelm_server::extract {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        // The lead byte sets the length; 0 marks a byte that cannot start a character, such as a
        // stray continuation byte.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
        if (len == 0 || i + len > s.size()) return false;
        std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
        for (std::size_t k = 1; k < len; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc >> 6) != 0x2) return false;
            cp = (cp << 6) | (cc & 0x3f);
        }
        // Refuses overlong forms, surrogates and values past the Unicode range. The bytes C0 AF
        // decode to 0x2f, which is below 0x80 and so needed only one byte.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
            (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        i += len;
    }
    return true;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // A digit past the end counts as invalid, so "%4" at the end fails instead of reading
        // beyond the text. "%2F" gives 2 * 16 + 15 = 47, a slash.
        int hi = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
        int lo = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    // Checked on the whole result, since one character may span several escapes, as in "%C3%A9".
    if (!valid_utf8(out)) return std::nullopt;
    return out;
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
    // One leading plus is accepted: "+7" is 7, while "+" alone and "++7" are refused.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Testing after each digit keeps the value within 32 bits, so the next multiplication
        // cannot overflow 64 bits however long the text is. 4294967295 passes, 4294967296 does
        // not.
        if (value > 0xffffffffULL) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

Response invalid_path_parameter(std::string_view name, std::string_view value, std::string_view type_name) {
    return Response::text(400, fmt::format("Invalid URL: Cannot parse `{}` with value `{}` to a `{}`", name, value,
                                           type_name));
}

namespace {

// The undecoded value is kept beside the text so that a later refusal can still quote it.
struct Decoded {
    std::string_view raw;
    std::string text;
};

// The refusal of a value that is no text, shown as the path carries it.
Response not_a_text(std::string_view name, std::string_view raw) {
    return invalid_path_parameter(name, raw, "String");
}

// If a name occurs twice, the first entry decides, even when it fails to decode.
tl::expected<Decoded, Response> decoded_param(const Request& request, std::string_view name) {
    for (const auto& [key, raw] : request.path_params) {
        if (key != name) continue;
        auto decoded = percent_decode(raw);
        if (!decoded) return tl::make_unexpected(not_a_text(name, raw));
        return Decoded{raw, std::move(*decoded)};
    }
    // A handler asked for a parameter its route does not have: a fault of the route table.
    return tl::make_unexpected(Response::text(500, fmt::format("No path parameter `{}` in the matched route", name)));
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace

tl::expected<std::string, Response> path_text(const Request& request, std::string_view name) {
    auto param = decoded_param(request, name);
    if (!param) return tl::make_unexpected(std::move(param.error()));
    if (has_nul(param->text)) return tl::make_unexpected(not_a_text(name, param->raw));
    return std::move(param->text);
}

// Unlike path_text, a NUL is no refusal here: the text is returned with a flag, and the caller
// decides.
tl::expected<PathKey, Response> path_key(const Request& request, std::string_view name) {
    auto param = decoded_param(request, name);
    if (!param) return tl::make_unexpected(std::move(param.error()));
    // Must be computed before the text is moved out in the next statement.
    const bool nothing = has_nul(param->text);
    return PathKey{std::move(param->text), nothing};
}

tl::expected<std::uint32_t, Response> path_u32(const Request& request, std::string_view name) {
    return path_with(request, name, "u32", [](std::string_view t) { return parse_u32(t); });
}

}  // namespace quelm_server::extract
