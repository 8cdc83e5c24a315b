// Hand-made protobuf wire bytes for the protocol tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace proto_wire {

// Writes seven bits per byte, lowest first, with the high bit set while more follow: 300 becomes
// ac 02. The loop tests at its end so that 0 still gives one byte, 00.
inline std::string varint(std::uint64_t v) {
    std::string out;
    do {
        auto byte = static_cast<char>(v & 0x7F);
        v >>= 7;
        if (v) byte = static_cast<char>(byte | 0x80);
        out.push_back(byte);
    } while (v);
    return out;
}

inline std::string key(std::uint32_t field, std::uint32_t wire_type) {
    return varint((static_cast<std::uint64_t>(field) << 3) | wire_type);
}

// A varint field.
inline std::string vi(std::uint32_t field, std::uint64_t value) { return key(field, 0) + varint(value); }

// A length-delimited field.
inline std::string ld(std::uint32_t field, std::string_view body) {
    return key(field, 2) + varint(body.size()) + std::string(body);
}

inline std::string hex(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    // The bytes must be unsigned here: a negative char would shift to a negative index into
    // digits.
    for (unsigned char c : bytes) {
        if (!out.empty()) out.push_back(' ');
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

}  // namespace proto_wire
