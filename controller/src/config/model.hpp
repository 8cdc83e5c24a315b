// The configuration records shared by both programs. Defaults are those of a program started
// without a configuration file. Reading them from a file is done by the configuration loader.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "quelm/common/secret.hpp"
#include "quelm/keystone/config.hpp"

// The notification webhook.
namespace quelm_controller::app::notification {

struct Config {
    quelm_common::secret::SecretString hmac_key;
    std::string url;  // serialised absolute URL
    std::uint64_t batch_size = 0;
    std::uint64_t period_millis = 0;
    bool operator==(const Config&) const = default;
};

}  // namespace quelm_controller::app::notification

namespace quelm_controller::config::auth {

// The connection to the identity service as configured.
struct ConnectionConfig {
    keystone_middleware::config::Duration timeout_secs{30, 0};
    std::optional<std::string> cacert;  // PEM bundle, read by parse_config
    bool verify = true;
    bool require_https = true;
    bool operator==(const ConnectionConfig&) const = default;

    // Reads and parses the CA bundle named by `cacert`: "Failed to read cacert: {}",
    // "Failed to parse cacert: {}".
    tl::expected<keystone_middleware::config::ConnectionConfig, std::string> parse_config() const;
};

// The `auth` section.
struct Config {
    std::optional<keystone_middleware::config::auth::KeystoneConfig> keystone;
    std::optional<keystone_middleware::config::CacheConfig> cache = keystone_middleware::config::CacheConfig{};
    ConnectionConfig connection;
    bool operator==(const Config&) const = default;
};

}  // namespace quelm_controller::config::auth

namespace quelm_controller::config {

// `listener` section: a tagged union selected by its `type` member.
struct TcpListener {
    std::string address;
    std::uint16_t port = 0;
    bool operator==(const TcpListener&) const = default;
};
struct UnixListener {
    std::string path;
    std::optional<std::uint32_t> permissions;  // file mode bits applied after bind
    bool operator==(const UnixListener&) const = default;
};
struct SystemdListener {  // the socket inherited on descriptor 0
    bool operator==(const SystemdListener&) const = default;
};
struct NoListener {  // an unrecognised `type`
    bool operator==(const NoListener&) const = default;
};
using ListenerConfig = std::variant<TcpListener, UnixListener, SystemdListener, NoListener>;

inline constexpr const char* kDefaultDatabaseUrl = "sqlite::memory:?cache=shared";

struct DatabaseConfig {
    std::string url = kDefaultDatabaseUrl;  // serialised (WHATWG) URL
    std::uint32_t max_connections = 1;
    std::uint32_t min_connections = 1;
    std::uint64_t connect_timeout_secs = 30;
    std::uint64_t acquire_timeout_secs = 30;
    std::uint64_t idle_timeout_secs = 600;
    std::uint64_t max_lifetime_secs = 3600;
    // The database work of one API request ends by this long after its first statement.
    std::uint64_t request_timeout_secs = 10;
    bool operator==(const DatabaseConfig&) const = default;
};

struct NodeConfig {
    std::string id;
    std::string name;
    std::string url;
    bool enabled = false;
    std::optional<std::string> ca_cert_path;
    std::optional<std::string> client_cert_path;
    std::optional<std::string> client_key_path;
    bool operator==(const NodeConfig&) const = default;
};

struct DurableTasksConfig {
    std::uint64_t delegated_task_check_interval_secs = 30;  // never 0
    bool operator==(const DurableTasksConfig&) const = default;
};

struct TlsConfig {
    std::optional<std::string> ca_cert_path;
    std::optional<std::string> client_cert_path;
    std::optional<std::string> client_key_path;
    bool operator==(const TlsConfig&) const = default;
};

inline constexpr const char* kDefaultVncExternalUrl = "https://127.0.0.1";

struct VncProxyConfig {
    std::uint64_t token_ttl_secs = 300;
    std::string external_url = kDefaultVncExternalUrl;
    bool operator==(const VncProxyConfig&) const = default;
};

// The whole configuration; the default is that of a program started without a file.
struct AppConfig {
    ListenerConfig listener = SystemdListener{};
    DatabaseConfig database;
    std::optional<std::vector<NodeConfig>> nodes;
    std::uint64_t reconnect_interval_secs = 30;
    std::uint64_t health_check_interval_secs = 10;
    DurableTasksConfig durable_tasks;
    auth::Config auth;
    std::optional<app::notification::Config> notification;
    TlsConfig tls;
    VncProxyConfig vnc_proxy;
    bool operator==(const AppConfig&) const = default;
};

}  // namespace quelm_controller::config
