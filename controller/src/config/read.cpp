// The record tables of the configuration. Scalars go through the conversions of the
// configuration reader (ConfigSource), except inside the `listener` section, which takes
// values as they are. The identity-service settings bring their own tables.
#include "config/read.hpp"

#include "quelm/common/config/readers.hpp"
#include "quelm/common/serde/record.hpp"
#include "quelm/keystone/config_read.hpp"

namespace serde = quelm_common::serde;

// ---- listener and the plain sections
namespace quelm_controller::config {

using namespace quelm_common::config::readers;
using quelm_common::config::ConfigSource;
using serde::Presence;
using serde::Source;
namespace msg = serde::msg;

// The records here are function-local statics: built on the first call, with initialisation the
// language makes thread-safe, and returned by reference for the rest of the program. The overload
// is chosen by the type inside the tag, so the tag parameter carries no value and has no name.
const serde::Record<TcpListener>& serde_record(serde::tag<TcpListener>) {
    // Both members are listed without a converting reader, in keeping with the section's rule that
    // values are taken as they are. The record refuses unknown members, and "type" is not one of
    // its fields, so read_listener has to name that key when it calls read.
    static const serde::Record<TcpListener> r(
        "Tcp", {serde::field<&TcpListener::address>("address"), serde::field<&TcpListener::port>("port")},
        serde::RecordOptions<TcpListener>().reject_unknown().expecting_text("struct variant ListenerConfig::Tcp"));
    return r;
}

// Reached through read_listener once the tag is "unix". As in the TCP record, neither member has a
// converting reader and other members are refused.
const serde::Record<UnixListener>& serde_record(serde::tag<UnixListener>) {
    static const serde::Record<UnixListener> r(
        "Unix", {serde::field<&UnixListener::path>("path"), serde::field<&UnixListener::permissions>("permissions")},
        serde::RecordOptions<UnixListener>().reject_unknown().expecting_text("struct variant ListenerConfig::Unix"));
    return r;
}

namespace {

// The tag `type` stands beside the variant's members (or first, in the array form).
bool read_listener(Source& src, ListenerConfig& out) {
    // The ConfigSource behind the generic Source gives access to the value's kind and to
    // found_here for the message. A false return from this function must leave an error in src,
    // because read_app_config reports src.error_text() and nothing else.
    ConfigSource& cs = config_source(src);
    // Has to be in place before the tag and the members are read, and stay alive until the
    // function returns: it covers the whole section, not just one member.
    Literal literal(src);
    auto kind = cs.value().kind();
    // A variant can be written as a table or as a list. A scalar such as listener = "tcp" stops
    // here, before any search for a tag.
    if (kind != Value::Kind::Table && kind != Value::Kind::List) {
        src.fail_data(msg::invalid_type(cs.found_here(), "internally tagged enum ListenerConfig"));
        return false;
    }
    bool found = false;
    std::string tag;
    // Two results are kept apart: a false return is a failed read and goes straight up, while a
    // successful read with found still false means the tag is absent and gets its own message
    // below.
    if (!src.peek_tag("type", found, tag)) return false;
    if (!found) {
        src.fail_data(msg::missing_field("type"));
        return false;
    }
    // Tells the record reader which of the two shapes it is in. In a list the tag takes the first
    // place, so the members follow it by position; in a table they are found by key.
    bool array_form = kind == Value::Kind::List;
    if (tag == "tcp") {
        TcpListener tcp;
        // Reads into a local variable first, so out keeps its earlier value when a member fails.
        // Passing "type" lets the record account for the tag, which it would otherwise meet as an
        // unknown member.
        if (!serde_record(serde::tag<TcpListener>{}).read(src, tcp, "type", array_form)) return false;
        out = std::move(tcp);
    } else if (tag == "unix") {
        UnixListener unix_listener;
        if (!serde_record(serde::tag<UnixListener>{}).read(src, unix_listener, "type", array_form)) return false;
        out = std::move(unix_listener);
    } else if (tag == "systemd") {
        // No record is read for this variant, so extra members do not cause an error here, unlike
        // in the TCP and Unix variants.
        out = SystemdListener{};  // other members are skipped
    } else {
        // Matching is case-sensitive: "TCP" ends up here as well as "none", and the read still
        // succeeds with no listener set.
        out = NoListener{};  // any other text, compared exactly
    }
    return true;
}

}  // namespace

// Only url lacks Presence::defaulted; the pool sizes and timeouts may be left out. The sizes are
// read as 32-bit and the times as 64-bit numbers, so a reader must be changed together with the
// type of its member.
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
            serde::field<&D::request_timeout_secs, read_u64>("request_timeout_secs", Presence::defaulted),
        },
        serde::RecordOptions<D>().reject_unknown());
    return r;
}

// No options are given, so unlike the database record this one does not ask for unknown members to
// be refused. Its members also use the plain field form, without a named reader or a default
// marker.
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

// The interval goes through read_nonzero rather than the read_u64 used for other second counts.
// Replacing it with read_u64 would lose the separate treatment of zero.
const serde::Record<DurableTasksConfig>& serde_record(serde::tag<DurableTasksConfig>) {
    using D = DurableTasksConfig;
    static const serde::Record<D> r("DurableTasksConfig",
                                    {serde::field<&D::delegated_task_check_interval_secs, read_nonzero<kNonzeroU64>>(
                                        "delegated_task_check_interval_secs", Presence::defaulted)},
                                    serde::RecordOptions<D>().reject_unknown());
    return r;
}

// Like the node record, it sets no reject_unknown. The root marks the whole tls section as
// defaulted, so these three paths matter only when the section is present.
const serde::Record<TlsConfig>& serde_record(serde::tag<TlsConfig>) {
    using T = TlsConfig;
    static const serde::Record<T> r("TlsConfig", {
                                                     serde::field<&T::ca_cert_path>("ca_cert_path"),
                                                     serde::field<&T::client_cert_path>("client_cert_path"),
                                                     serde::field<&T::client_key_path>("client_key_path"),
                                                 });
    return r;
}

// Both members are defaulted, so an empty vnc_proxy section is accepted, while a misspelt member
// is refused by reject_unknown.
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

// ---- authentication and notification sections
namespace quelm_controller::config::auth {

using keystone_middleware::config::read_duration;

// This overload stands in the namespace of its type, which argument-dependent lookup searches
// through the tag's template argument. The timeout uses the duration reader of the
// identity-service library instead of read_u64, so its accepted forms follow that library.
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

// A section made only of subsections, each of them defaulted. The keystone and cache tables have
// no record here; the connection table is read through the record above.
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

using namespace quelm_common::config::readers;

// A different type from the auth Config, although both records bear the name "Config"; the
// namespaces keep the overloads apart. None of the four members is marked as defaulted, but the
// root defaults the section as a whole. The key goes through read_secret rather than a plain text
// reader.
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

// Every entry is defaulted, so an empty root table gives an AppConfig with its default values,
// while an unknown top-level key is refused. The listener needs its own reader because its tag
// decides which record applies; the other sections are reached through their types. A new section
// needs both a member in AppConfig and an entry here.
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
    // The tree is a named local declared before src, so it outlives the source that walks over it.
    Value tree = Value::table(root);
    ConfigSource src(tree);
    AppConfig config;
    // A failure part-way leaves config half filled; it is dropped and only the error text goes
    // back to the caller.
    if (!serde::read_value(src, config)) return tl::unexpected(src.error_text());
    return config;
}

}  // namespace quelm_controller::config
