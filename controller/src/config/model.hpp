// The configuration records shared by both programs. Defaults are those of a program started
// without a configuration file. Reading them from a file is done by the configuration loader.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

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

}  // namespace quelm_controller::config
