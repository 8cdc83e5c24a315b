// What the pool reads from the database URL.
#pragma once

#include <string>
#include <string_view>

namespace quelm_controller::db {

// The URL's password, percent-decoded; empty when it has none.
std::string url_password(std::string_view url);

// A PostgreSQL URL with its database name replaced (query parameters kept).
std::string url_with_database(std::string url, const std::string& name);

// The URL's scheme in lower case ("postgres", "sqlite", ...); empty when it has none.
std::string url_scheme(std::string_view url);

}  // namespace quelm_controller::db
