// Member readers for the record tables of the configuration: numbers, URLs and secrets
// through the conversions of the configuration reader (ConfigSource).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "quelm/common/config/tree_source.hpp"
#include "quelm/common/secret.hpp"
#include "quelm/common/serde/source.hpp"

namespace quelm_common::config::readers {

// The source of every configuration record is a ConfigSource.
ConfigSource& config_source(serde::Source& src);

bool read_u64(serde::Source& src, std::uint64_t& out);
bool read_u32(serde::Source& src, std::uint32_t& out);

inline constexpr std::string_view kNonzeroU64 = "a nonzero u64";
inline constexpr std::string_view kNonzeroUsize = "a nonzero usize";

// A number that must not be 0: "invalid value: integer `0`, expected " + Expected.
bool read_nonzero(serde::Source& src, std::uint64_t& out, std::string_view expected);
template <const std::string_view& Expected>
bool read_nonzero(serde::Source& src, std::uint64_t& out) {
    return read_nonzero(src, out, Expected);
}

// An absolute URL, kept in its serialised form. The error is the parser's text, ": " and the
// given text with any password masked, in double quotes when `quote`.
bool read_url(serde::Source& src, std::string& out, bool quote);
template <bool Quote>
bool read_url(serde::Source& src, std::string& out) {
    return read_url(src, out, Quote);
}

// A text kept in a secret container.
bool read_secret(serde::Source& src, secret::SecretString& out);

// Values taken as they are while the guard lives.
class Literal {
public:
    explicit Literal(serde::Source& src) : src_(src), was_(src.literal()) { src.set_literal(true); }
    ~Literal() { src_.set_literal(was_); }
    Literal(const Literal&) = delete;
    Literal& operator=(const Literal&) = delete;

private:
    serde::Source& src_;
    bool was_;
};

}  // namespace quelm_common::config::readers
