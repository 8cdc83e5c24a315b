// The role filter: admits a request only when its token facts hold an allowed role.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "quelm/server/handler.hpp"

namespace quelm_controller::middleware::auth {

namespace roles_access_filter {
using RoleList = std::shared_ptr<const std::vector<std::string>>;
// The process-wide list of allowed roles, made on first use: the single role "admin".
const RoleList& ALLOWED_ROLES();
}  // namespace roles_access_filter

namespace auth_by_role {

inline constexpr std::string_view kRejection = "Missing or invalid authentication token";

quelm_server::Middleware allow_only_specific_roles(roles_access_filter::RoleList allowed);

}  // namespace auth_by_role
}  // namespace quelm_controller::middleware::auth
