// Issuing the service token: the request body built from the settings, and the POST.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quelm/common/secret.hpp"
#include "quelm/common/url.hpp"
#include "quelm/http_client/client.hpp"
#include "quelm/keystone/config.hpp"
#include "quelm/keystone/error.hpp"

namespace keystone_middleware::api::create_token {

struct PasswordUserRequest {
    models::User user;
    quelm_common::secret::SecretString password;
};
struct PasswordRequest {
    PasswordUserRequest user;
};
// The method, written as one member named after it.
struct AuthMethod {
    std::variant<PasswordRequest, models::V3ApplicationCredentialAuth> value;
};
struct AuthRequestIdentity {
    std::vector<std::string> methods;
    AuthMethod method;
};
struct AuthRequestAuth {
    AuthRequestIdentity identity;
    std::optional<models::Scope> scope;
};
struct AuthRequest {
    AuthRequestAuth auth;
};

AuthRequest auth_request_from_keystone_config(const config::auth::KeystoneConfig& config);

// The compact JSON text; members in declaration order, absent parts left out.
quelm_common::secret::SecretString write_auth_request(const AuthRequest& request);

// POSTs the body; 201 with "x-subject-token" gives the new token.
boost::asio::awaitable<tl::expected<quelm_common::secret::SecretString, KeystoneError>> create_token(
    const quelm_http_client::Client& client, quelm_common::url::Url endpoint, const AuthRequest& request,
    std::optional<quelm_http_client::Clock::time_point> deadline = std::nullopt);

}  // namespace keystone_middleware::api::create_token
