// The facts of a validated identity-service user token.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "quelm/common/serde/error.hpp"

namespace keystone_middleware::api::token {

struct DomainInfo {
    std::string id;
    std::string name;
    bool operator==(const DomainInfo&) const = default;
};

struct UserInfo {
    std::string id;
    std::string name;
    DomainInfo domain;
    bool operator==(const UserInfo&) const = default;
};

struct ProjectInfo {
    std::string id;
    std::string name;
    DomainInfo domain;
    bool operator==(const ProjectInfo&) const = default;
};

struct RoleObject {
    std::string name;
    bool operator==(const RoleObject&) const = default;
};

// A UTC instant with nanosecond precision.
using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

struct TokenInfo {
    Instant expires_at;
    UserInfo user;
    std::optional<ProjectInfo> project;
    std::vector<RoleObject> roles;
    std::vector<std::string> audit_ids;

    // True once the current time has reached `expires_at` (the instant itself counts).
    bool is_expired() const { return is_expired_at(std::chrono::system_clock::now()); }
    bool is_expired_at(Instant now) const { return now >= expires_at; }

    bool operator==(const TokenInfo&) const = default;
};

}  // namespace keystone_middleware::api::token

namespace keystone_middleware::api::check_token {

// The whole body of a token check's answer.
struct TokenResponseWrapper {
    token::TokenInfo token;
    bool operator==(const TokenResponseWrapper&) const = default;
};

// Reads the answer body: unknown members are skipped at every level, a member given twice or a
// required one missing fails, each record may also come as the array of its members.
tl::expected<TokenResponseWrapper, quelm_common::serde::Error> read_token_response(std::string_view body);

}  // namespace keystone_middleware::api::check_token
