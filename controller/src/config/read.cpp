// The record tables of the configuration. Scalars go through the conversions of the
// configuration reader (ConfigSource), except inside the `listener` section and the
// identity choices, which take values as they are.
#include "config/read.hpp"

#include <limits>

#include "config/text.hpp"
#include "config/tree_source.hpp"
#include "config/url_text.hpp"
#include "quelm/common/serde/record.hpp"

namespace serde = quelm_common::serde;

// ---- member readers shared by the tables below
namespace quelm_controller::config::readers {

using serde::Presence;
using serde::Source;
namespace msg = serde::msg;
using quelm_common::secret::SecretString;

ConfigSource& config_source(Source& src) { return static_cast<ConfigSource&>(src); }

bool read_u64(Source& src, std::uint64_t& out) { return convert_u64(config_source(src), out); }
bool read_u32(Source& src, std::uint32_t& out) { return convert_u32(config_source(src), out); }

constexpr std::string_view kNonzeroU64 = "a nonzero u64";
constexpr std::string_view kNonzeroUsize = "a nonzero usize";

template <const std::string_view& Expected>
bool read_nonzero(Source& src, std::uint64_t& out) {
    std::uint64_t n = 0;
    if (!read_u64(src, n)) return false;
    if (n == 0) {
        src.fail_data(msg::invalid_value(serde::Found::of_u64(0), Expected));
        return false;
    }
    out = n;
    return true;
}

// A URL member; the error gives the given text (password masked) after ": ".
template <bool Quote>
bool read_url(Source& src, std::string& out) {
    std::string text;
    if (!convert_text(config_source(src), text)) return false;
    auto url = parse_absolute_url(text);
    if (!url) {
        const std::string& given = url.error().masked_input;
        src.fail_data(url.error().name + ": " + (Quote ? quote_text(given) : given));
        return false;
    }
    out = std::move(*url);
    return true;
}

bool read_secret(Source& src, SecretString& out) {
    std::string text;
    if (!convert_text(config_source(src), text)) return false;
    out = SecretString(std::move(text));
    return true;
}

// Values taken as they are while the guard lives.
class Literal {
public:
    explicit Literal(Source& src) : src_(src), was_(src.literal()) { src.set_literal(true); }
    ~Literal() { src_.set_literal(was_); }
    Literal(const Literal&) = delete;
    Literal& operator=(const Literal&) = delete;

private:
    Source& src_;
    bool was_;
};

// A time span as written: whole seconds and nanoseconds.
struct RawDuration {
    std::uint64_t secs = 0;
    std::uint32_t nanos = 0;
};

const serde::Record<RawDuration>& serde_record(serde::tag<RawDuration>) {
    static const serde::Record<RawDuration> r(
        "Duration", {serde::field<&RawDuration::secs, read_u64>("secs"), serde::field<&RawDuration::nanos, read_u32>("nanos")},
        serde::RecordOptions<RawDuration>().reject_unknown());
    return r;
}

bool read_duration(Source& src, keystone_middleware::config::Duration& out) {
    RawDuration raw;
    if (!serde::read_value(src, raw)) return false;
    std::uint64_t carry = raw.nanos / 1'000'000'000u;
    if (raw.secs > std::numeric_limits<std::uint64_t>::max() - carry) {
        src.fail_data("overflow deserializing Duration");
        return false;
    }
    out = {raw.secs + carry, static_cast<std::uint32_t>(raw.nanos % 1'000'000'000u)};
    return true;
}

}  // namespace quelm_controller::config::readers

// ---- listener and the plain sections
namespace quelm_controller::config {

using namespace readers;

const serde::Record<TcpListener>& serde_record(serde::tag<TcpListener>) {
    static const serde::Record<TcpListener> r(
        "Tcp", {serde::field<&TcpListener::address>("address"), serde::field<&TcpListener::port>("port")},
        serde::RecordOptions<TcpListener>().reject_unknown().expecting_text("struct variant ListenerConfig::Tcp"));
    return r;
}

const serde::Record<UnixListener>& serde_record(serde::tag<UnixListener>) {
    static const serde::Record<UnixListener> r(
        "Unix", {serde::field<&UnixListener::path>("path"), serde::field<&UnixListener::permissions>("permissions")},
        serde::RecordOptions<UnixListener>().reject_unknown().expecting_text("struct variant ListenerConfig::Unix"));
    return r;
}

namespace {

// The tag `type` stands beside the variant's members (or first, in the array form).
bool read_listener(Source& src, ListenerConfig& out) {
    ConfigSource& cs = config_source(src);
    Literal literal(src);
    auto kind = cs.value().kind();
    if (kind != Value::Kind::Table && kind != Value::Kind::List) {
        src.fail_data(msg::invalid_type(cs.found_here(), "internally tagged enum ListenerConfig"));
        return false;
    }
    bool found = false;
    std::string tag;
    if (!src.peek_tag("type", found, tag)) return false;
    if (!found) {
        src.fail_data(msg::missing_field("type"));
        return false;
    }
    bool array_form = kind == Value::Kind::List;
    if (tag == "tcp") {
        TcpListener tcp;
        if (!serde_record(serde::tag<TcpListener>{}).read(src, tcp, "type", array_form)) return false;
        out = std::move(tcp);
    } else if (tag == "unix") {
        UnixListener unix_listener;
        if (!serde_record(serde::tag<UnixListener>{}).read(src, unix_listener, "type", array_form)) return false;
        out = std::move(unix_listener);
    } else if (tag == "systemd") {
        out = SystemdListener{};  // other members are skipped
    } else {
        out = NoListener{};  // any other text, compared exactly
    }
    return true;
}

}  // namespace

const serde::Record<DatabaseConfig>& serde_record(serde::tag<DatabaseConfig>) {
    using D = DatabaseConfig;
    static const serde::Record<D> r(
        "DatabaseConfig",
        {
            serde::field<&D::url, read_url<false>>("url"),
            serde::field<&D::max_connections, read_u32>("max_connections", Presence::defaulted),
            serde::field<&D::min_connections, read_u32>("min_connections", Presence::defaulted),
            serde::field<&D::connect_timeout_secs, read_u64>("connect_timeout_secs", Presence::defaulted),
            serde::field<&D::acquire_timeout_secs, read_u64>("acquire_timeout_secs", Presence::defaulted),
            serde::field<&D::idle_timeout_secs, read_u64>("idle_timeout_secs", Presence::defaulted),
            serde::field<&D::max_lifetime_secs, read_u64>("max_lifetime_secs", Presence::defaulted),
        },
        serde::RecordOptions<D>().reject_unknown());
    return r;
}

const serde::Record<NodeConfig>& serde_record(serde::tag<NodeConfig>) {
    using N = NodeConfig;
    static const serde::Record<N> r("NodeConfig", {
                                                      serde::field<&N::id>("id"),
                                                      serde::field<&N::name>("name"),
                                                      serde::field<&N::url>("url"),
                                                      serde::field<&N::enabled>("enabled"),
                                                      serde::field<&N::ca_cert_path>("ca_cert_path"),
                                                      serde::field<&N::client_cert_path>("client_cert_path"),
                                                      serde::field<&N::client_key_path>("client_key_path"),
                                                  });
    return r;
}

const serde::Record<DurableTasksConfig>& serde_record(serde::tag<DurableTasksConfig>) {
    using D = DurableTasksConfig;
    static const serde::Record<D> r("DurableTasksConfig",
                                    {serde::field<&D::delegated_task_check_interval_secs, read_nonzero<kNonzeroU64>>(
                                        "delegated_task_check_interval_secs", Presence::defaulted)},
                                    serde::RecordOptions<D>().reject_unknown());
    return r;
}

const serde::Record<TlsConfig>& serde_record(serde::tag<TlsConfig>) {
    using T = TlsConfig;
    static const serde::Record<T> r("TlsConfig", {
                                                     serde::field<&T::ca_cert_path>("ca_cert_path"),
                                                     serde::field<&T::client_cert_path>("client_cert_path"),
                                                     serde::field<&T::client_key_path>("client_key_path"),
                                                 });
    return r;
}

const serde::Record<VncProxyConfig>& serde_record(serde::tag<VncProxyConfig>) {
    using V = VncProxyConfig;
    static const serde::Record<V> r("VncProxyConfig",
                                    {
                                        serde::field<&V::token_ttl_secs, read_u64>("token_ttl_secs", Presence::defaulted),
                                        serde::field<&V::external_url>("external_url", Presence::defaulted),
                                    },
                                    serde::RecordOptions<V>().reject_unknown());
    return r;
}

}  // namespace quelm_controller::config

// ---- identity-service settings
namespace keystone_middleware::config {

using namespace quelm_controller::config::readers;

const serde::Record<CacheConfig>& serde_record(serde::tag<CacheConfig>) {
    using C = CacheConfig;
    static const serde::Record<C> r(
        "CacheConfig",
        {
            serde::field<&C::duration_secs, read_nonzero<kNonzeroU64>>("duration_secs", Presence::defaulted),
            serde::field<&C::refresh_advance_secs, read_u64>("refresh_advance_secs", Presence::defaulted),
            serde::field<&C::capacity, read_nonzero<kNonzeroUsize>>("capacity", Presence::defaulted),
        },
        serde::RecordOptions<C>().reject_unknown());
    return r;
}

}  // namespace keystone_middleware::config

namespace keystone_middleware::config::auth {
namespace {

namespace models = api::models;
using quelm_controller::config::ConfigSource;
using quelm_controller::config::Value;
using namespace quelm_controller::config::readers;

// Identity choices: the first form whose members are all present with valid values wins;
// members the form does not name are ignored. Texts are taken as they are.
const Value* member(const Value& v, std::string_view name) {
    return v.kind() == Value::Kind::Table ? v.as_table().find(name) : nullptr;
}

std::optional<std::string> text_member(const Value& v, std::string_view name) {
    const Value* m = member(v, name);
    if (m && m->kind() == Value::Kind::String) return m->as_string();
    return std::nullopt;
}

std::optional<models::Domain> domain_choice(const Value& v) {
    if (auto id = text_member(v, "id")) return models::Domain{models::Domain::Id{*id}};
    if (auto name = text_member(v, "name")) return models::Domain{models::Domain::Name{*name}};
    return std::nullopt;
}

// User and Project: by id, or by name within a domain.
template <class Identity>
std::optional<Identity> named_in_domain(const Value& v) {
    if (auto id = text_member(v, "id")) return Identity{typename Identity::Id{*id}};
    auto name = text_member(v, "name");
    const Value* d = member(v, "domain");
    if (!name || !d) return std::nullopt;
    auto domain = domain_choice(*d);
    if (!domain) return std::nullopt;
    return Identity{typename Identity::Name{*name, *domain}};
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
    using AC = models::ApplicationCredential;
    if (auto id = text_member(v, "id")) return AC{AC::Id{*id}};
    auto name = text_member(v, "name");
    const Value* u = member(v, "user");
    if (!name || !u) return std::nullopt;
    auto user = named_in_domain<models::User>(*u);
    if (!user) return std::nullopt;
    return AC{AC::Name{*name, *user}};
}

bool no_variant(Source& src, std::string_view record_name) {
    src.fail_data("data did not match any variant of untagged enum " + std::string(record_name));
    return false;
}

bool read_scope(Source& src, std::optional<models::Scope>& out) {
    const Value& v = config_source(src).value();
    if (v.kind() == Value::Kind::Null) {
        out.reset();
        return true;
    }
    out = scope_choice(v);
    return out || no_variant(src, "Scope");
}

// A method record: its secret member beside the members of the identity it signs in as.
// The secret is looked for first; the remaining members are the identity choice.
template <class Identity>
bool read_method(Source& src, std::string_view expecting, std::string_view secret_name, std::string_view identity_name,
                 std::optional<Identity> (*choose)(const Value&), Identity& identity, SecretString& secret) {
    ConfigSource& cs = config_source(src);
    const Value& v = cs.value();
    if (v.kind() != Value::Kind::Table) {
        src.fail_data(msg::invalid_type(cs.found_here(), expecting));
        return false;
    }
    Source::Form form;
    if (!src.begin_container(form, expecting, Source::accept_object)) return false;
    bool have_secret = false;
    Value rest = Value::table({});
    for (;;) {
        std::string_view key;
        Source::Step step = src.next_key(key);
        if (step == Source::Step::error) return false;
        if (step == Source::Step::end) break;
        if (!src.begin_member_value()) return false;
        if (key != secret_name) {
            rest.as_table().set(std::string(key), cs.value());
            continue;
        }
        src.push_member(key);
        bool ok = read_secret(src, secret);
        src.pop();
        if (!ok) return false;
        have_secret = true;
    }
    if (!src.end_container(form)) return false;
    if (!have_secret) {
        src.fail_data(msg::missing_field(secret_name));
        return false;
    }
    auto chosen = choose(rest);
    if (!chosen) return no_variant(src, identity_name);
    identity = std::move(*chosen);
    return true;
}

bool is_application_credential_tag(std::string_view t) { return t == "applicationcredential" || t == "v3applicationcredential"; }
bool is_password_tag(std::string_view t) { return t == "password" || t == "v3password"; }

// A table with exactly one member: its key names the method, its value holds the settings.
bool read_auth_type(Source& src, AuthType& out) {
    ConfigSource& cs = config_source(src);
    const Value& v = cs.value();
    auto no_constructor = [&](std::string_view name) {
        src.fail_data("enum AuthType does not have variant constructor " + std::string(name));
        return false;
    };
    if (v.kind() == Value::Kind::String) {
        const std::string& tag = v.as_string();
        if (is_application_credential_tag(tag)) {
            src.fail_data(msg::invalid_type(serde::Found::unit_variant(), "struct V3ApplicationCredentialAuth"));
            return false;
        }
        if (is_password_tag(tag)) {
            src.fail_data(msg::invalid_type(serde::Found::unit_variant(), "struct V3PasswordAuth"));
            return false;
        }
        return no_constructor(tag);
    }
    if (v.kind() != Value::Kind::Table || v.as_table().size() != 1) {
        src.fail_data("value of enum AuthType should be represented by either string or table with exactly one key");
        return false;
    }
    std::string tag = v.as_table().begin()->first;
    bool application_credential = is_application_credential_tag(tag);
    if (!application_credential && !is_password_tag(tag)) return no_constructor(tag);

    Source::Form form;
    if (!src.begin_container(form, "", Source::accept_object)) return false;
    std::string_view key;
    if (src.next_key(key) != Source::Step::item || !src.begin_member_value()) return false;
    src.push_member(tag);
    bool ok;
    if (application_credential) {
        models::V3ApplicationCredentialAuth method;
        ok = read_method(src, "struct V3ApplicationCredentialAuth", "secret", "ApplicationCredential",
                         &application_credential_choice, method.application_credential, method.secret);
        if (ok) out.value = std::move(method);
    } else {
        models::V3PasswordAuth method;
        ok = read_method(src, "struct V3PasswordAuth", "password", "User", &named_in_domain<models::User>, method.user,
                         method.password);
        if (ok) out.value = std::move(method);
    }
    src.pop();
    if (!ok) return false;
    return src.next_key(key) == Source::Step::end && src.end_container(form);
}

}  // namespace

const serde::Record<KeystoneConfig>& serde_record(serde::tag<KeystoneConfig>) {
    using K = KeystoneConfig;
    static const serde::Record<K> r("KeystoneConfig",
                                    {
                                        serde::field<&K::auth_url, read_url<true>>("auth_url"),
                                        serde::field<&K::auth, read_auth_type>("auth"),
                                        serde::field<&K::scope, read_scope>("scope"),
                                    },
                                    serde::RecordOptions<K>().reject_unknown());
    return r;
}

}  // namespace keystone_middleware::config::auth

// ---- authentication and notification sections
namespace quelm_controller::config::auth {

using namespace readers;

const serde::Record<ConnectionConfig>& serde_record(serde::tag<ConnectionConfig>) {
    using C = ConnectionConfig;
    static const serde::Record<C> r("ConnectionConfig",
                                    {
                                        serde::field<&C::timeout_secs, read_duration>("timeout_secs", Presence::defaulted),
                                        serde::field<&C::cacert>("cacert"),
                                        serde::field<&C::verify>("verify", Presence::defaulted),
                                        serde::field<&C::require_https>("require_https", Presence::defaulted),
                                    },
                                    serde::RecordOptions<C>().reject_unknown());
    return r;
}

const serde::Record<Config>& serde_record(serde::tag<Config>) {
    static const serde::Record<Config> r("Config",
                                         {
                                             serde::field<&Config::keystone>("keystone", Presence::defaulted),
                                             serde::field<&Config::cache>("cache", Presence::defaulted),
                                             serde::field<&Config::connection>("connection", Presence::defaulted),
                                         },
                                         serde::RecordOptions<Config>().reject_unknown());
    return r;
}

}  // namespace quelm_controller::config::auth

namespace quelm_controller::app::notification {

using namespace config::readers;

const serde::Record<Config>& serde_record(serde::tag<Config>) {
    static const serde::Record<Config> r("Config", {
                                                       serde::field<&Config::hmac_key, read_secret>("hmac_key"),
                                                       serde::field<&Config::url, read_url<false>>("url"),
                                                       serde::field<&Config::batch_size, read_u64>("batch_size"),
                                                       serde::field<&Config::period_millis, read_u64>("period_millis"),
                                                   });
    return r;
}

}  // namespace quelm_controller::app::notification

// ---- root
namespace quelm_controller::config {

const serde::Record<AppConfig>& serde_record(serde::tag<AppConfig>) {
    using A = AppConfig;
    static const serde::Record<A> r(
        "AppConfig",
        {
            serde::field<&A::listener, read_listener>("listener", Presence::defaulted),
            serde::field<&A::database>("database", Presence::defaulted),
            serde::field<&A::nodes>("nodes", Presence::defaulted),
            serde::field<&A::reconnect_interval_secs, read_u64>("reconnect_interval_secs", Presence::defaulted),
            serde::field<&A::health_check_interval_secs, read_u64>("health_check_interval_secs", Presence::defaulted),
            serde::field<&A::durable_tasks>("durable_tasks", Presence::defaulted),
            serde::field<&A::auth>("auth", Presence::defaulted),
            serde::field<&A::notification>("notification", Presence::defaulted),
            serde::field<&A::tls>("tls", Presence::defaulted),
            serde::field<&A::vnc_proxy>("vnc_proxy", Presence::defaulted),
        },
        serde::RecordOptions<A>().reject_unknown());
    return r;
}

tl::expected<AppConfig, std::string> read_app_config(const Table& root) {
    Value tree = Value::table(root);
    ConfigSource src(tree);
    AppConfig config;
    if (!serde::read_value(src, config)) return tl::unexpected(src.error_text());
    return config;
}

}  // namespace quelm_controller::config
