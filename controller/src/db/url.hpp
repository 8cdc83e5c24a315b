// The database URL as the layer shows it.
#pragma once

#include <string>
#include <string_view>

namespace quelm_controller::db {

// The URL with the password of its user information replaced by "***"; unchanged without one.
std::string mask_password(std::string_view url);

// The URL's password, percent-decoded; empty when it has none.
std::string url_password(std::string_view url);

// The URL's scheme in lower case ("postgres", "sqlite", ...); empty when it has none.
std::string url_scheme(std::string_view url);

}  // namespace quelm_controller::db
