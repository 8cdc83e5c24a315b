// HTTP/2 frames written and read by hand, for clients that must send what a well-behaved
// library would not (streams never ended, a preface and nothing else, header blocks built to
// fill the server's header table). `request_headers` writes HPACK literals without indexing;
// its names and values stay under 127 bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quelm_server::h2_frames {

enum Type : std::uint8_t { kData = 0, kHeaders = 1, kRstStream = 3, kSettings = 4, kGoaway = 7, kWindowUpdate = 8 };
constexpr std::uint8_t kEndStream = 0x1, kEndHeaders = 0x4, kAck = 0x1;
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

inline std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const std::string& payload) {
    std::string f;
    f += static_cast<char>(payload.size() >> 16);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size());
    f += static_cast<char>(type);
    f += static_cast<char>(flags);
    for (int shift = 24; shift >= 0; shift -= 8) f += static_cast<char>(stream >> shift);
    return f + payload;
}

// The HEADERS frame of a request.
inline std::string request_headers(std::uint32_t stream, const std::string& method, const std::string& path,
                                   bool end_stream) {
    std::string block;
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {":method", method}, {":scheme", "http"}, {":path", path}, {":authority", "x"}}) {
        block += '\0';
        block += static_cast<char>(name.size());
        block += name;
        block += static_cast<char>(value.size());
        block += value;
    }
    return frame(kHeaders, static_cast<std::uint8_t>(kEndHeaders | (end_stream ? kEndStream : 0)), stream, block);
}

// One HPACK literal header field with a new name, added to the peer's header table when
// `indexed`.
inline std::string hpack_literal(const std::string& name, const std::string& value, bool indexed) {
    auto integer = [](std::string& out, std::uint8_t first, int prefix_bits, std::size_t v) {
        const std::size_t max = (1u << prefix_bits) - 1;
        if (v < max) {
            out += static_cast<char>(first | v);
            return;
        }
        out += static_cast<char>(first | max);
        for (v -= max; v >= 128; v >>= 7) out += static_cast<char>(0x80 | (v & 0x7f));
        out += static_cast<char>(v);
    };
    std::string out;
    out += static_cast<char>(indexed ? 0x40 : 0x00);
    integer(out, 0, 7, name.size());
    out += name;
    integer(out, 0, 7, value.size());
    out += value;
    return out;
}

// The header block of a request, with `extra` (encoded fields) after its pseudo-headers.
inline std::string request_block(const std::string& method, const std::string& path, const std::string& extra) {
    return hpack_literal(":method", method, false) + hpack_literal(":scheme", "http", false) +
           hpack_literal(":path", path, false) + hpack_literal(":authority", "x", false) + extra;
}

struct Frame {
    std::uint8_t type = 0;
    std::uint8_t flags = 0;
    std::uint32_t stream = 0;
    std::string payload;

    // The 31-bit or 32-bit number at `at` of the payload.
    std::uint32_t number_at(std::size_t at) const {
        std::uint32_t v = 0;
        for (std::size_t i = at; i < at + 4 && i < payload.size(); ++i) v = v << 8 | static_cast<std::uint8_t>(payload[i]);
        return v;
    }
    // Of RST_STREAM; GOAWAY has it after the last stream id.
    std::uint32_t error_code() const { return number_at(type == kGoaway ? 4 : 0); }
};

// Takes the first whole frame off the front of `bytes`.
inline std::optional<Frame> take_frame(std::string& bytes) {
    if (bytes.size() < 9) return std::nullopt;
    const std::size_t length = static_cast<std::uint8_t>(bytes[0]) << 16 | static_cast<std::uint8_t>(bytes[1]) << 8 |
                               static_cast<std::uint8_t>(bytes[2]);
    if (bytes.size() < 9 + length) return std::nullopt;
    Frame f;
    f.type = static_cast<std::uint8_t>(bytes[3]);
    f.flags = static_cast<std::uint8_t>(bytes[4]);
    for (int i = 5; i < 9; ++i) f.stream = f.stream << 8 | static_cast<std::uint8_t>(bytes[i]);
    f.stream &= 0x7fffffff;
    f.payload = bytes.substr(9, length);
    bytes.erase(0, 9 + length);
    return f;
}

}  // namespace quelm_server::h2_frames
