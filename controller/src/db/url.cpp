#include "db/url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <cctype>

namespace quelm_controller::db {

namespace {

// Where the password of "scheme://user:password@host..." stands, for URLs the URI grammar
// refuses. Returns npos when there is none.
std::pair<std::size_t, std::size_t> password_span(std::string_view url) {
    auto start = url.find("://");
    if (start == std::string_view::npos) return {std::string_view::npos, 0};
    start += 3;
    auto end_authority = url.find_first_of("/?#", start);
    auto authority = url.substr(start, end_authority == std::string_view::npos ? url.npos : end_authority - start);
    auto at = authority.rfind('@');
    if (at == std::string_view::npos) return {std::string_view::npos, 0};
    auto colon = authority.substr(0, at).find(':');
    if (colon == std::string_view::npos) return {std::string_view::npos, 0};
    return {start + colon + 1, at - colon - 1};
}

}  // namespace

std::string mask_password(std::string_view url) {
    auto parsed = boost::urls::parse_uri_reference(url);
    if (parsed && parsed->has_password()) {
        boost::urls::url u(*parsed);
        u.set_encoded_password("***");
        return std::string(u.buffer());
    }
    if (parsed) return std::string(url);
    auto [pos, len] = password_span(url);
    if (pos == std::string_view::npos) return std::string(url);
    std::string out(url);
    out.replace(pos, len, "***");
    return out;
}

std::string url_password(std::string_view url) {
    auto parsed = boost::urls::parse_uri_reference(url);
    if (parsed) return parsed->has_password() ? std::string(parsed->password()) : std::string();
    auto [pos, len] = password_span(url);
    return pos == std::string_view::npos ? std::string() : std::string(url.substr(pos, len));
}

std::string url_scheme(std::string_view url) {
    auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return {};
    std::string scheme(url.substr(0, colon));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return scheme;
}

}  // namespace quelm_controller::db
