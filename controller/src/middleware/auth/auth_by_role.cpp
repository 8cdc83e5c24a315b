/*
 * Builds a middleware step that passes a request on only when the Keystone facts attached to it
 * carry one of the allowed role names. The facts are read from the request's extensions, so a step
 * further out must have put them there first. Without them, or without a matching role, the chain
 * ends here: next is not called and the answer is a 401 with the same text in both cases.
 */
#include "middleware/auth/auth_by_role.hpp"

#include "quelm/common/log.hpp"
#include "quelm/keystone/middleware.hpp"

namespace quelm_controller::middleware::auth {

namespace roles_access_filter {
const RoleList& ALLOWED_ROLES() {
    static const RoleList roles = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"admin"});
    return roles;
}
}  // namespace roles_access_filter

namespace auth_by_role {

namespace {
constexpr std::string_view kTarget = "quelm_controller::middleware::auth::auth_by_role";
}

quelm_server::Middleware allow_only_specific_roles(roles_access_filter::RoleList allowed) {
    return [allowed](quelm_server::Request request,
                     const quelm_server::Handler& next) -> boost::asio::awaitable<quelm_server::Response> {
        using keystone_middleware::middleware::KeystoneAuth;
        const KeystoneAuth* auth = request.extensions.get<KeystoneAuth>();
        if (!auth) {
            quelm_common::log::warn(kTarget, "Keystone auth info not present");
            co_return quelm_server::Response::text(401, std::string(kRejection));
        }
        bool admitted = false;
        for (const auto& name : *allowed) {
            // Names must be equal, case included: "Admin" does not match "admin". An empty allowed
            // list or a token without roles leaves admitted false.
            for (const auto& role : auth->token_info.roles)
                if (role.name == name) admitted = true;
            if (admitted) break;
        }
        if (!admitted) {
            quelm_common::log::warn(kTarget, "None of allowed roles is present");
            co_return quelm_server::Response::text(401, std::string(kRejection));
        }
        co_return co_await next(std::move(request));
    };
}

}  // namespace auth_by_role
}  // namespace quelm_controller::middleware::auth
