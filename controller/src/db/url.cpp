/*
 * Takes single parts out of a database URL, or swaps one, without reporting errors.
 */
#include "db/url.hpp"

#include <quelm/common/url.hpp>

#include <algorithm>
#include <cctype>

namespace quelm_controller::db {

std::string url_password(std::string_view url) {
    auto parsed = quelm_common::url::Url::parse(url);
    // A URL that does not parse also gives an empty password.
    if (!parsed || !parsed->password()) return {};
    return quelm_common::url::percent_decode(*parsed->password());
}

std::string url_scheme(std::string_view url) {
    auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return {};
    std::string scheme(url.substr(0, colon));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return scheme;
}

std::string url_with_database(std::string url, const std::string& name) {
    auto query = url.find('?');
    std::string tail = query == std::string::npos ? "" : url.substr(query);
    url = url.substr(0, query);
    auto slash = url.find('/', url.find("://") + 3);
    if (slash != std::string::npos) url = url.substr(0, slash);
    return url + "/" + name + tail;
}

}  // namespace quelm_controller::db
