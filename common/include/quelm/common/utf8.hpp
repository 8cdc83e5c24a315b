#pragma once
// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.

#include <cstddef>
#include <string_view>

namespace quelm_common::utf8 {

// One encoded character: its length in bytes (0 when the bytes are not a well-formed
// sequence) and its code point.
struct Sequence {
    std::size_t length = 0;
    char32_t code_point = 0;
};

// The character that starts at `p` (before `end`).
inline Sequence decode(const unsigned char* p, const unsigned char* end) {
    const unsigned c = *p;
    if (c < 0x80) return {1, c};
    std::size_t length;
    unsigned lo = 0x80, hi = 0xBF;  // range of the second byte
    char32_t code_point;
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
        code_point = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        code_point = c & 0x0F;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        code_point = c & 0x07;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return {};
    }
    if (static_cast<std::size_t>(end - p) < length) return {};
    if (p[1] < lo || p[1] > hi) return {};
    for (std::size_t k = 1; k < length; ++k) {
        if ((p[k] & 0xC0) != 0x80) return {};
        code_point = (code_point << 6) | (p[k] & 0x3F);
    }
    return {length, code_point};
}

inline Sequence decode(std::string_view text, std::size_t at) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    return decode(p + at, p + text.size());
}

}  // namespace quelm_common::utf8
