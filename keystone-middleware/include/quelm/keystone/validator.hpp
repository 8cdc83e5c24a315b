// What the token-checking step asks of the identity-service client.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
#include <variant>

#include "quelm/keystone/api/token.hpp"
#include "quelm/keystone/error.hpp"

namespace keystone_middleware::middleware {

// The identity service's verdict on one token.
struct TokenInvalid {};
using Validation = std::variant<api::token::TokenInfo, TokenInvalid, KeystoneError>;

class TokenValidator {
public:
    virtual ~TokenValidator() = default;
    virtual boost::asio::awaitable<Validation> validate_token(std::string token) const = 0;
};

}  // namespace keystone_middleware::middleware
