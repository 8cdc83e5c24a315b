// The identity-service settings: the service account, its scope, the token cache's sizing
// and the client's connection settings. Read from the configuration tree through config_read.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quelm/common/secret.hpp"

namespace keystone_middleware::api::models {

using quelm_common::secret::SecretString;

// Each identity is given either by id or by name; a form keeps only its own members.
struct Domain {
    struct Id {
        std::string id;
        bool operator==(const Id&) const = default;
    };
    struct Name {
        std::string name;
        bool operator==(const Name&) const = default;
    };
    std::variant<Id, Name> value;
    bool operator==(const Domain&) const = default;
};

struct User {
    struct Id {
        std::string id;
        bool operator==(const Id&) const = default;
    };
    struct Name {
        std::string name;
        models::Domain domain;
        bool operator==(const Name&) const = default;
    };
    std::variant<Id, Name> value;
    bool operator==(const User&) const = default;
};

struct Project {
    struct Id {
        std::string id;
        bool operator==(const Id&) const = default;
    };
    struct Name {
        std::string name;
        models::Domain domain;
        bool operator==(const Name&) const = default;
    };
    std::variant<Id, Name> value;
    bool operator==(const Project&) const = default;
};

struct Scope {
    struct Project {
        models::Project project;
        bool operator==(const Project&) const = default;
    };
    struct Domain {
        models::Domain domain;
        bool operator==(const Domain&) const = default;
    };
    std::variant<Project, Domain> value;
    bool operator==(const Scope&) const = default;
};

struct ApplicationCredential {
    struct Id {
        std::string id;
        bool operator==(const Id&) const = default;
    };
    struct Name {
        std::string name;
        models::User user;
        bool operator==(const Name&) const = default;
    };
    std::variant<Id, Name> value;
    bool operator==(const ApplicationCredential&) const = default;
};

struct V3PasswordAuth {
    models::User user;
    SecretString password;
    bool operator==(const V3PasswordAuth&) const = default;
};

struct V3ApplicationCredentialAuth {
    models::ApplicationCredential application_credential;
    SecretString secret;
    bool operator==(const V3ApplicationCredentialAuth&) const = default;
};

}  // namespace keystone_middleware::api::models

namespace keystone_middleware::config {

// Token cache sizing.
struct CacheConfig {
    std::uint64_t duration_secs = 300;  // never 0
    std::uint64_t refresh_advance_secs = 2;
    std::uint64_t capacity = 1024;  // never 0
    bool operator==(const CacheConfig&) const = default;
};

// A time span as seconds and nanoseconds (nanos below one billion).
struct Duration {
    std::uint64_t secs = 0;
    std::uint32_t nanos = 0;
    bool operator==(const Duration&) const = default;
};

// One X.509 certificate in DER form.
struct Certificate {
    std::vector<unsigned char> der;
    bool operator==(const Certificate&) const = default;
};

// The connection settings the identity-service client is built with.
struct ConnectionConfig {
    Duration timeout{30, 0};
    std::optional<std::vector<Certificate>> certificates;  // extra trusted roots
    bool verify = true;
    bool require_https = true;
    bool operator==(const ConnectionConfig&) const = default;
};

}  // namespace keystone_middleware::config

namespace keystone_middleware::config::auth {

// How the service signs in: by application credential or by password.
struct AuthType {
    std::variant<api::models::V3ApplicationCredentialAuth, api::models::V3PasswordAuth> value;
    bool operator==(const AuthType&) const = default;
};

struct KeystoneConfig {
    std::string auth_url;  // serialised absolute URL
    AuthType auth;
    std::optional<api::models::Scope> scope;
    bool operator==(const KeystoneConfig&) const = default;
};

}  // namespace keystone_middleware::config::auth
