// The readers of the configuration records. Scalars go through the conversions of the
// configuration (texts for numbers, words for booleans, ...), except inside the `listener`
// section and the identity choices, which take values as they are.
#include "config/read.hpp"

#include <cctype>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <span>

#include "config/text.hpp"
#include "config/url_text.hpp"

namespace quelm_controller::config {
namespace {

namespace models = keystone_middleware::api::models;
using keystone_middleware::config::CacheConfig;
using keystone_middleware::config::Duration;
using keystone_middleware::config::auth::AuthType;
using keystone_middleware::config::auth::KeystoneConfig;
using quelm_common::secret::SecretString;

using Kind = Value::Kind;
using Failure = std::optional<ConfigError>;
template <class T>
using Read = tl::expected<T, ConfigError>;

// ---- texts

ConfigError failure(std::string message) { return ConfigError{std::move(message), {}, {}}; }

std::string name_list(std::span<const std::string_view> names) {
    auto tick = [](std::string_view n) { return "`" + std::string(n) + "`"; };
    if (names.size() == 1) return tick(names[0]);
    if (names.size() == 2) return tick(names[0]) + " or " + tick(names[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + tick(names[i]);
    return out;
}

ConfigError unknown_field(std::string_view name, std::span<const std::string_view> names) {
    return failure("unknown field `" + std::string(name) + "`, expected " + name_list(names));
}
ConfigError missing_field(std::string_view name) { return failure("missing field `" + std::string(name) + "`"); }
ConfigError invalid_type(const Value& v, std::string_view expected) {
    return failure("invalid type: " + describe(v) + ", expected " + std::string(expected));
}
ConfigError invalid_length(std::size_t count, std::string_view expected) {
    return failure("invalid length " + std::to_string(count) + ", expected " + std::string(expected));
}
// A value that the conversions cannot turn into the wanted kind; names the file it came from.
ConfigError not_convertible(const Value& v, std::string_view expected) {
    return ConfigError{"invalid type: " + describe_converted(v) + ", expected " + std::string(expected), {}, v.origin()};
}

constexpr std::string_view kU64 = "an unsigned 64 bit or less integer";
constexpr std::string_view kString = "a string";

// ---- scalar conversions

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// An optional "+", then decimal digits only.
std::optional<std::uint64_t> parse_decimal(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        auto d = static_cast<std::uint64_t>(c - '0');
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

Read<std::uint64_t> to_u64(const Value& v) {
    switch (v.kind()) {
        case Kind::UInt: return v.as_uint();
        case Kind::Int:
            if (v.as_int() >= 0) return static_cast<std::uint64_t>(v.as_int());
            break;
        case Kind::Bool: return v.as_bool() ? 1 : 0;
        case Kind::Float: {
            double r = std::round(v.as_float());
            if (r >= 0 && r < 18446744073709551616.0) return static_cast<std::uint64_t>(r);
            break;
        }
        case Kind::String: {
            std::string word = lower(v.as_string());
            if (word == "true" || word == "on" || word == "yes") return 1;
            if (word == "false" || word == "off" || word == "no") return 0;
            if (auto n = parse_decimal(v.as_string())) return *n;
            break;
        }
        default: break;
    }
    return tl::unexpected(not_convertible(v, kU64));
}

Read<std::uint32_t> to_u32(const Value& v) {
    auto n = to_u64(v);
    if (!n) return tl::unexpected(n.error());
    if (*n > std::numeric_limits<std::uint32_t>::max()) {
        return tl::unexpected(failure("invalid type: 64-bit unsigned integer `" + std::to_string(*n) +
                                      "`, expected an unsigned 32 bit integer"));
    }
    return static_cast<std::uint32_t>(*n);
}

Read<bool> to_bool(const Value& v) {
    switch (v.kind()) {
        case Kind::Bool: return v.as_bool();
        case Kind::Int: return v.as_int() != 0;
        case Kind::UInt: return v.as_uint() != 0;
        case Kind::String: {
            std::string word = lower(v.as_string());
            if (word == "1" || word == "true" || word == "on" || word == "yes") return true;
            if (word == "0" || word == "false" || word == "off" || word == "no") return false;
            break;
        }
        default: break;
    }
    return tl::unexpected(not_convertible(v, "a boolean"));
}

Read<std::string> to_text(const Value& v) {
    switch (v.kind()) {
        case Kind::String:
        case Kind::Bool:
        case Kind::Int:
        case Kind::UInt:
        case Kind::Float: return scalar_text(v);
        default: return tl::unexpected(not_convertible(v, kString));
    }
}

// ---- literal values (listener, identity choices)

Read<std::string> literal_text(const Value& v) {
    if (v.kind() == Kind::String) return v.as_string();
    return tl::unexpected(invalid_type(v, kString));
}

template <class T>
Read<T> literal_unsigned(const Value& v, std::string_view expected) {
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
    if (v.kind() == Kind::UInt && v.as_uint() <= max) return static_cast<T>(v.as_uint());
    if (v.kind() == Kind::Int && v.as_int() >= 0 && static_cast<std::uint64_t>(v.as_int()) <= max) {
        return static_cast<T>(v.as_int());
    }
    if (v.kind() == Kind::UInt || v.kind() == Kind::Int) {
        return tl::unexpected(failure("invalid value: " + describe(v) + ", expected " + std::string(expected)));
    }
    return tl::unexpected(invalid_type(v, expected));
}

// ---- records

enum class Presence {
    Required,   // absent: "missing field"; missing from the array form: "invalid length"
    Optional,   // absent: no value; missing from the array form: "invalid length"
    Defaulted,  // absent or missing from the array form: the default
};

struct Member {
    std::string_view name;
    Presence presence;
    std::function<Failure(const Value&)> read;
};

struct Shape {
    std::string_view expecting;        // "struct DatabaseConfig"
    std::string_view array_expecting;  // "struct DatabaseConfig with 7 elements"
    bool reject_unknown = true;
};

Failure read_record(const Value& v, const Shape& shape, std::span<const Member> members) {
    if (v.kind() == Kind::Table) {
        std::vector<bool> seen(members.size(), false);
        for (const auto& [key, value] : v.as_table()) {
            std::size_t i = 0;
            while (i < members.size() && members[i].name != key) ++i;
            if (i == members.size()) {
                if (!shape.reject_unknown) continue;
                std::vector<std::string_view> names;
                for (const auto& m : members) names.push_back(m.name);
                return unknown_field(key, names);
            }
            if (auto e = members[i].read(value)) return std::move(*e).in_member(key);
            seen[i] = true;
        }
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (!seen[i] && members[i].presence == Presence::Required) return missing_field(members[i].name);
        }
        return std::nullopt;
    }
    if (v.kind() == Kind::List) {
        const List& items = v.as_list();
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (i < items.size()) {
                if (auto e = members[i].read(items[i])) return std::move(*e).in_element(i);
            } else if (members[i].presence != Presence::Defaulted) {
                return invalid_length(items.size(), shape.array_expecting);
            }
        }
        return std::nullopt;
    }
    return invalid_type(v, shape.expecting);
}

// Member readers that store into a field.
template <class T, class Convert>
std::function<Failure(const Value&)> into(T& field, Convert convert) {
    return [&field, convert](const Value& v) -> Failure {
        auto r = convert(v);
        if (!r) return r.error();
        field = std::move(*r);
        return std::nullopt;
    };
}

// An optional member: null gives no value.
template <class T, class Convert>
std::function<Failure(const Value&)> into_optional(std::optional<T>& field, Convert convert) {
    return [&field, convert](const Value& v) -> Failure {
        if (v.kind() == Kind::Null) {
            field.reset();
            return std::nullopt;
        }
        auto r = convert(v);
        if (!r) return r.error();
        field = std::move(*r);
        return std::nullopt;
    };
}

// A record-valued member read by `read(value, field)`.
template <class T>
using RecordReader = Failure (*)(const Value&, T&);

template <class T>
std::function<Failure(const Value&)> record(T& field, RecordReader<T> read) {
    return [&field, read](const Value& v) { return read(v, field); };
}

template <class T>
std::function<Failure(const Value&)> optional_record(std::optional<T>& field, RecordReader<T> read) {
    return [&field, read](const Value& v) -> Failure {
        if (v.kind() == Kind::Null) {
            field.reset();
            return std::nullopt;
        }
        T value{};
        if (auto e = read(v, value)) return e;
        field = std::move(value);
        return std::nullopt;
    };
}

auto nonzero_u64(std::string_view expected) {
    return [expected](const Value& v) -> Read<std::uint64_t> {
        auto n = to_u64(v);
        if (n && *n == 0) return tl::unexpected(failure("invalid value: integer `0`, expected " + std::string(expected)));
        return n;
    };
}

// A URL member; `quote` puts the given text in double quotes in the error.
auto url_text(bool quote) {
    return [quote](const Value& v) -> Read<std::string> {
        auto text = to_text(v);
        if (!text) return text;
        auto url = parse_absolute_url(*text);
        if (!url) {
            const std::string& given = url.error().masked_input;
            return tl::unexpected(failure(url.error().name + ": " + (quote ? quoted(given) : given)));
        }
        return *url;
    };
}

Read<SecretString> to_secret(const Value& v) {
    auto text = to_text(v);
    if (!text) return tl::unexpected(text.error());
    return SecretString(std::move(*text));
}

// ---- listener

Failure read_tcp(const Value& v, TcpListener& out) {
    const Member members[] = {
        {"address", Presence::Required, into(out.address, literal_text)},
        {"port", Presence::Required, into(out.port, [](const Value& x) { return literal_unsigned<std::uint16_t>(x, "u16"); })},
    };
    return read_record(v, {"struct variant ListenerConfig::Tcp", "struct variant ListenerConfig::Tcp with 2 elements"},
                       members);
}

Failure read_unix(const Value& v, UnixListener& out) {
    const Member members[] = {
        {"path", Presence::Required, into(out.path, literal_text)},
        {"permissions", Presence::Optional,
         into_optional(out.permissions, [](const Value& x) { return literal_unsigned<std::uint32_t>(x, "u32"); })},
    };
    return read_record(v, {"struct variant ListenerConfig::Unix", "struct variant ListenerConfig::Unix with 2 elements"},
                       members);
}

// The tag `type` stands beside the variant's members (or first, in the array form).
Failure read_listener(const Value& v, ListenerConfig& out) {
    Value content;
    std::string tag;
    if (v.kind() == Kind::Table) {
        const Value* t = v.as_table().find("type");
        if (!t) return missing_field("type");
        if (t->kind() != Kind::String) return invalid_type(*t, "variant identifier").in_member("type");
        tag = t->as_string();
        Table rest = v.as_table();
        rest.erase("type");
        content = Value::table(std::move(rest), v.origin());
    } else if (v.kind() == Kind::List) {
        const List& items = v.as_list();
        if (items.empty()) return missing_field("type");
        if (items[0].kind() != Kind::String) return invalid_type(items[0], "variant identifier").in_element(0);
        tag = items[0].as_string();
        content = Value::list(List(items.begin() + 1, items.end()), v.origin());
    } else {
        return invalid_type(v, "internally tagged enum ListenerConfig");
    }
    if (tag == "tcp") {
        TcpListener tcp;
        if (auto e = read_tcp(content, tcp)) return e;
        out = std::move(tcp);
    } else if (tag == "unix") {
        UnixListener unix_listener;
        if (auto e = read_unix(content, unix_listener)) return e;
        out = std::move(unix_listener);
    } else if (tag == "systemd") {
        out = SystemdListener{};
    } else {
        out = NoListener{};
    }
    return std::nullopt;
}

// ---- sections

Failure read_database(const Value& v, DatabaseConfig& out) {
    out = DatabaseConfig{};
    const Member members[] = {
        {"url", Presence::Required, into(out.url, url_text(false))},
        {"max_connections", Presence::Defaulted, into(out.max_connections, to_u32)},
        {"min_connections", Presence::Defaulted, into(out.min_connections, to_u32)},
        {"connect_timeout_secs", Presence::Defaulted, into(out.connect_timeout_secs, to_u64)},
        {"acquire_timeout_secs", Presence::Defaulted, into(out.acquire_timeout_secs, to_u64)},
        {"idle_timeout_secs", Presence::Defaulted, into(out.idle_timeout_secs, to_u64)},
        {"max_lifetime_secs", Presence::Defaulted, into(out.max_lifetime_secs, to_u64)},
    };
    return read_record(v, {"struct DatabaseConfig", "struct DatabaseConfig with 7 elements"}, members);
}

Failure read_node(const Value& v, NodeConfig& out) {
    const Member members[] = {
        {"id", Presence::Required, into(out.id, to_text)},
        {"name", Presence::Required, into(out.name, to_text)},
        {"url", Presence::Required, into(out.url, to_text)},
        {"enabled", Presence::Required, into(out.enabled, to_bool)},
        {"ca_cert_path", Presence::Optional, into_optional(out.ca_cert_path, to_text)},
        {"client_cert_path", Presence::Optional, into_optional(out.client_cert_path, to_text)},
        {"client_key_path", Presence::Optional, into_optional(out.client_key_path, to_text)},
    };
    return read_record(v, {"struct NodeConfig", "struct NodeConfig with 7 elements", false}, members);
}

Failure read_nodes(const Value& v, std::vector<NodeConfig>& out) {
    if (v.kind() != Kind::List) return invalid_type(v, "a sequence");
    out.clear();
    for (std::size_t i = 0; i < v.as_list().size(); ++i) {
        NodeConfig node;
        if (auto e = read_node(v.as_list()[i], node)) return std::move(*e).in_element(i);
        out.push_back(std::move(node));
    }
    return std::nullopt;
}

Failure read_durable_tasks(const Value& v, DurableTasksConfig& out) {
    const Member members[] = {
        {"delegated_task_check_interval_secs", Presence::Defaulted,
         into(out.delegated_task_check_interval_secs, nonzero_u64("a nonzero u64"))},
    };
    return read_record(v, {"struct DurableTasksConfig", ""}, members);
}

Failure read_tls(const Value& v, TlsConfig& out) {
    const Member members[] = {
        {"ca_cert_path", Presence::Optional, into_optional(out.ca_cert_path, to_text)},
        {"client_cert_path", Presence::Optional, into_optional(out.client_cert_path, to_text)},
        {"client_key_path", Presence::Optional, into_optional(out.client_key_path, to_text)},
    };
    return read_record(v, {"struct TlsConfig", "struct TlsConfig with 3 elements", false}, members);
}

Failure read_vnc_proxy(const Value& v, VncProxyConfig& out) {
    const Member members[] = {
        {"token_ttl_secs", Presence::Defaulted, into(out.token_ttl_secs, to_u64)},
        {"external_url", Presence::Defaulted, into(out.external_url, to_text)},
    };
    return read_record(v, {"struct VncProxyConfig", ""}, members);
}

Failure read_notification(const Value& v, app::notification::Config& out) {
    const Member members[] = {
        {"hmac_key", Presence::Required, into(out.hmac_key, to_secret)},
        {"url", Presence::Required, into(out.url, url_text(false))},
        {"batch_size", Presence::Required, into(out.batch_size, to_u64)},
        {"period_millis", Presence::Required, into(out.period_millis, to_u64)},
    };
    return read_record(v, {"struct Config", "struct Config with 4 elements", false}, members);
}

// ---- authentication

Failure read_duration(const Value& v, Duration& out) {
    std::uint64_t secs = 0;
    std::uint32_t nanos = 0;
    const Member members[] = {
        {"secs", Presence::Required, into(secs, to_u64)},
        {"nanos", Presence::Required, into(nanos, to_u32)},
    };
    if (auto e = read_record(v, {"struct Duration", "struct Duration"}, members)) return e;
    std::uint64_t carry = nanos / 1'000'000'000u;
    if (secs > std::numeric_limits<std::uint64_t>::max() - carry) return failure("overflow deserializing Duration");
    out = Duration{secs + carry, static_cast<std::uint32_t>(nanos % 1'000'000'000u)};
    return std::nullopt;
}

Failure read_connection(const Value& v, auth::ConnectionConfig& out) {
    const Member members[] = {
        {"timeout_secs", Presence::Defaulted, record(out.timeout_secs, read_duration)},
        {"cacert", Presence::Optional, into_optional(out.cacert, to_text)},
        {"verify", Presence::Defaulted, into(out.verify, to_bool)},
        {"require_https", Presence::Defaulted, into(out.require_https, to_bool)},
    };
    return read_record(v, {"struct ConnectionConfig", "struct ConnectionConfig with 4 elements"}, members);
}

Failure read_cache(const Value& v, CacheConfig& out) {
    out = CacheConfig{};
    const Member members[] = {
        {"duration_secs", Presence::Defaulted, into(out.duration_secs, nonzero_u64("a nonzero u64"))},
        {"refresh_advance_secs", Presence::Defaulted, into(out.refresh_advance_secs, to_u64)},
        {"capacity", Presence::Defaulted, into(out.capacity, nonzero_u64("a nonzero usize"))},
    };
    return read_record(v, {"struct CacheConfig", ""}, members);
}

// Identity choices: the first form whose members are all present with valid values wins;
// members the form does not name are ignored.
const Value* member(const Value& v, std::string_view name) {
    return v.kind() == Kind::Table ? v.as_table().find(name) : nullptr;
}

std::optional<std::string> text_member(const Value& v, std::string_view name) {
    const Value* m = member(v, name);
    if (m && m->kind() == Kind::String) return m->as_string();
    return std::nullopt;
}

std::optional<models::Domain> domain_choice(const Value& v) {
    if (auto id = text_member(v, "id")) return models::Domain{models::Domain::Id{*id}};
    if (auto name = text_member(v, "name")) return models::Domain{models::Domain::Name{*name}};
    return std::nullopt;
}

template <class Record>
std::optional<Record> named_in_domain(const Value& v) {
    if (auto id = text_member(v, "id")) return Record{typename Record::Id{*id}};
    auto name = text_member(v, "name");
    const Value* d = member(v, "domain");
    if (!name || !d) return std::nullopt;
    auto domain = domain_choice(*d);
    if (!domain) return std::nullopt;
    return Record{typename Record::Name{*name, *domain}};
}

std::optional<models::Scope> scope_choice(const Value& v) {
    if (const Value* p = member(v, "project")) {
        if (auto project = named_in_domain<models::Project>(*p)) return models::Scope{models::Scope::Project{*project}};
    }
    if (const Value* d = member(v, "domain")) {
        if (auto domain = domain_choice(*d)) return models::Scope{models::Scope::Domain{*domain}};
    }
    return std::nullopt;
}

std::optional<models::ApplicationCredential> application_credential_choice(const Value& v) {
    if (auto id = text_member(v, "id")) return models::ApplicationCredential{models::ApplicationCredential::Id{*id}};
    auto name = text_member(v, "name");
    const Value* u = member(v, "user");
    if (!name || !u) return std::nullopt;
    auto user = named_in_domain<models::User>(*u);
    if (!user) return std::nullopt;
    return models::ApplicationCredential{models::ApplicationCredential::Name{*name, *user}};
}

ConfigError no_variant(std::string_view record_name) {
    return failure("data did not match any variant of untagged enum " + std::string(record_name));
}

// A method record: its secret member beside the members of the identity it signs in as.
template <class Identity>
Failure read_method(const Value& v, std::string_view expecting, std::string_view secret_name,
                    std::string_view identity_name, std::optional<Identity> (*choose)(const Value&),
                    Identity& identity, SecretString& secret) {
    if (v.kind() != Kind::Table) return invalid_type(v, expecting);
    std::optional<SecretString> found;
    Table rest;
    for (const auto& [key, value] : v.as_table()) {
        if (key != secret_name) {
            rest.set(key, value);
            continue;
        }
        auto s = to_secret(value);
        if (!s) return std::move(s.error()).in_member(key);
        found = std::move(*s);
    }
    if (!found) return missing_field(secret_name);
    auto chosen = choose(Value::table(std::move(rest)));
    if (!chosen) return no_variant(identity_name);
    identity = std::move(*chosen);
    secret = std::move(*found);
    return std::nullopt;
}

Failure read_password(const Value& v, models::V3PasswordAuth& out) {
    return read_method(v, "struct V3PasswordAuth", "password", "User", &named_in_domain<models::User>, out.user,
                       out.password);
}

Failure read_application_credential(const Value& v, models::V3ApplicationCredentialAuth& out) {
    return read_method(v, "struct V3ApplicationCredentialAuth", "secret", "ApplicationCredential",
                       &application_credential_choice, out.application_credential, out.secret);
}

bool is_application_credential_tag(std::string_view t) { return t == "applicationcredential" || t == "v3applicationcredential"; }
bool is_password_tag(std::string_view t) { return t == "password" || t == "v3password"; }

// A table with exactly one member: its key names the method, its value holds the settings.
Failure read_auth_type(const Value& v, AuthType& out) {
    auto no_constructor = [](std::string_view name) {
        return failure("enum AuthType does not have variant constructor " + std::string(name));
    };
    if (v.kind() == Kind::String) {
        const std::string& tag = v.as_string();
        if (is_application_credential_tag(tag)) return failure("invalid type: unit variant, expected struct V3ApplicationCredentialAuth");
        if (is_password_tag(tag)) return failure("invalid type: unit variant, expected struct V3PasswordAuth");
        return no_constructor(tag);
    }
    if (v.kind() != Kind::Table || v.as_table().size() != 1) {
        return failure("value of enum AuthType should be represented by either string or table with exactly one key");
    }
    const auto& [tag, settings] = *v.as_table().begin();
    if (is_application_credential_tag(tag)) {
        models::V3ApplicationCredentialAuth method;
        if (auto e = read_application_credential(settings, method)) return std::move(*e).in_member(tag);
        out.value = std::move(method);
        return std::nullopt;
    }
    if (is_password_tag(tag)) {
        models::V3PasswordAuth method;
        if (auto e = read_password(settings, method)) return std::move(*e).in_member(tag);
        out.value = std::move(method);
        return std::nullopt;
    }
    return no_constructor(tag);
}

Read<models::Scope> to_scope(const Value& v) {
    auto scope = scope_choice(v);
    if (!scope) return tl::unexpected(no_variant("Scope"));
    return *scope;
}

Failure read_keystone(const Value& v, KeystoneConfig& out) {
    const Member members[] = {
        {"auth_url", Presence::Required, into(out.auth_url, url_text(true))},
        {"auth", Presence::Required, record(out.auth, read_auth_type)},
        {"scope", Presence::Optional, into_optional(out.scope, to_scope)},
    };
    return read_record(v, {"struct KeystoneConfig", "struct KeystoneConfig with 3 elements"}, members);
}

Failure read_auth(const Value& v, auth::Config& out) {
    const Member members[] = {
        {"keystone", Presence::Defaulted, optional_record(out.keystone, read_keystone)},
        {"cache", Presence::Defaulted, optional_record(out.cache, read_cache)},
        {"connection", Presence::Defaulted, record(out.connection, read_connection)},
    };
    return read_record(v, {"struct Config", ""}, members);
}

// ---- root

Failure read_root(const Value& v, AppConfig& out) {
    const Member members[] = {
        {"listener", Presence::Defaulted, record(out.listener, read_listener)},
        {"database", Presence::Defaulted, record(out.database, read_database)},
        {"nodes", Presence::Defaulted, optional_record(out.nodes, read_nodes)},
        {"reconnect_interval_secs", Presence::Defaulted, into(out.reconnect_interval_secs, to_u64)},
        {"health_check_interval_secs", Presence::Defaulted, into(out.health_check_interval_secs, to_u64)},
        {"durable_tasks", Presence::Defaulted, record(out.durable_tasks, read_durable_tasks)},
        {"auth", Presence::Defaulted, record(out.auth, read_auth)},
        {"notification", Presence::Defaulted, optional_record(out.notification, read_notification)},
        {"tls", Presence::Defaulted, record(out.tls, read_tls)},
        {"vnc_proxy", Presence::Defaulted, record(out.vnc_proxy, read_vnc_proxy)},
    };
    return read_record(v, {"struct AppConfig", ""}, members);
}

}  // namespace

tl::expected<AppConfig, ConfigError> read_app_config(const Table& root) {
    AppConfig config;
    if (auto e = read_root(Value::table(root), config)) return tl::unexpected(std::move(*e));
    return config;
}

}  // namespace quelm_controller::config
