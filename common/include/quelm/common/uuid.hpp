// 128-bit identifiers.
//
// Read from any of the standard text forms: 32 hexadecimal digits of either case, the
// same grouped 8-4-4-4-12 by hyphens, that grouped form in braces, or behind the prefix
// "urn:uuid:". Always written as the lower-case hyphenated form (36 characters).
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace quelm_common::uuid {

class Uuid {
public:
    using Bytes = std::array<uint8_t, 16>;

    // The nil UUID (all zero).
    constexpr Uuid() = default;
    explicit constexpr Uuid(const Bytes& bytes) : bytes_(bytes) {}

    // A random version-4 UUID from the operating system's CSPRNG.
    static Uuid new_v4();

    const Bytes& bytes() const { return bytes_; }
    bool is_nil() const { return *this == Uuid(); }
    // The version nibble (4 for new_v4).
    unsigned version() const { return bytes_[6] >> 4; }

    // Lower-case hyphenated: "67e55044-10b1-426f-9247-bb680e5fe0c8".
    std::string to_string() const;

    friend constexpr bool operator==(const Uuid&, const Uuid&) = default;
    friend constexpr auto operator<=>(const Uuid&, const Uuid&) = default;

private:
    Bytes bytes_{};
};

// The text is not a UUID; `message` says why.
struct ParseError {
    std::string message;
};

tl::expected<Uuid, ParseError> parse(std::string_view text);

}  // namespace quelm_common::uuid

template <>
struct std::hash<quelm_common::uuid::Uuid> {
    size_t operator()(const quelm_common::uuid::Uuid& id) const noexcept;
};
