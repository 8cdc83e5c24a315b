/*
 * Converts one setting at a time into a number, a URL or a secret. Each reader has convert_u64,
 * convert_u32 or convert_text turn the config value into the wanted form, adds its own check if it
 * has one, and sets the output after success. A false return means the failure is already recorded
 * in the source.
 */
#include "quelm/common/config/readers.hpp"

#include "quelm/common/config/text.hpp"
#include "quelm/common/serde/error.hpp"
#include "quelm/common/url.hpp"

namespace quelm_common::config::readers {

// The cast is unchecked, so the source passed to these readers must really be a ConfigSource.
ConfigSource& config_source(serde::Source& src) { return static_cast<ConfigSource&>(src); }

bool read_u64(serde::Source& src, std::uint64_t& out) { return convert_u64(config_source(src), out); }
bool read_u32(serde::Source& src, std::uint32_t& out) { return convert_u32(config_source(src), out); }

bool read_nonzero(serde::Source& src, std::uint64_t& out, std::string_view expected) {
    std::uint64_t n = 0;
    if (!read_u64(src, n)) return false;
    if (n == 0) {
        src.fail_data(serde::msg::invalid_value(serde::Found::of_u64(0), expected));
        return false;
    }
    out = n;
    return true;
}

bool read_url(serde::Source& src, std::string& out, bool quote) {
    std::string text;
    if (!convert_text(config_source(src), text)) return false;
    auto url = url::Url::parse(text);
    if (!url) {
        const std::string& given = url.error().masked_input;
        src.fail_data(std::string(url.error().name()) + ": " + (quote ? quote_text(given) : given));
        return false;
    }
    out = url->as_string();
    return true;
}

bool read_secret(serde::Source& src, secret::SecretString& out) {
    std::string text;
    if (!convert_text(config_source(src), text)) return false;
    out = secret::SecretString(std::move(text));
    return true;
}

}  // namespace quelm_common::config::readers
