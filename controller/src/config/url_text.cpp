/*
 * Parses text with the shared URL parser and returns the serialised form, or a UrlError holding
 * the error name and masked input.
 */
#include "config/url_text.hpp"

#include "quelm/common/url.hpp"

namespace quelm_controller::config {

tl::expected<std::string, UrlError> parse_absolute_url(std::string_view text) {
    auto url = quelm_common::url::Url::parse(text);
    if (!url) return tl::unexpected(UrlError{std::string(url.error().name()), url.error().masked_input});
    return url->as_string();
}

}  // namespace quelm_controller::config
