// URL members of the configuration: parsed as absolute URLs while reading.
#pragma once

#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace quelm_controller::config {

struct UrlError {
    std::string name;          // the parser's error text, e.g. "relative URL without a base"
    std::string masked_input;  // the given text with any password masked
};

// The serialised URL.
tl::expected<std::string, UrlError> parse_absolute_url(std::string_view text);

}  // namespace quelm_controller::config
