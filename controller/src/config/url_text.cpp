#include "config/url_text.hpp"

#if __has_include("quelm/common/url.hpp")
#include "quelm/common/url.hpp"
#define QUELM_HAVE_URL 1
#endif

namespace quelm_controller::config {

tl::expected<std::string, UrlError> parse_absolute_url(std::string_view text) {
#ifdef QUELM_HAVE_URL
    auto url = quelm_common::url::Url::parse(text);
    if (!url) return tl::unexpected(UrlError{std::string(url.error().name()), url.error().masked_input});
    return url->as_string();
#else
    auto colon = text.find(':');
    bool scheme = colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(text[0]));
    if (!scheme) return tl::unexpected(UrlError{"relative URL without a base", std::string(text)});
    return std::string(text);
#endif
}

}  // namespace quelm_controller::config
