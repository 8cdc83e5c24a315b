// The identity-service settings' record tables. Numbers and secrets go through the
// conversions of the configuration reader; the identity choices take texts as they are.
#include "quelm/keystone/config_read.hpp"

#include <limits>

#include "quelm/common/config/readers.hpp"

namespace serde = quelm_common::serde;

namespace keystone_middleware::config {

using namespace quelm_common::config::readers;
using serde::Presence;

namespace {

// A time span as written: whole seconds and nanoseconds.
struct RawDuration {
    // nanos may hold a full second or more here; read_duration carries the excess into secs.
    std::uint64_t secs = 0;
    std::uint32_t nanos = 0;
};

const serde::Record<RawDuration>& serde_record(serde::tag<RawDuration>) {
    static const serde::Record<RawDuration> r(
        "Duration", {serde::field<&RawDuration::secs, read_u64>("secs"), serde::field<&RawDuration::nanos, read_u32>("nanos")},
        serde::RecordOptions<RawDuration>().reject_unknown());
    return r;
}

}  // namespace

bool read_duration(serde::Source& src, Duration& out) {
    RawDuration raw;
    if (!serde::read_value(src, raw)) return false;
    // With secs 1 and nanos 2500000000 the carry is 2, and the result is 3 seconds and 500000000
    // nanoseconds.
    std::uint64_t carry = raw.nanos / 1'000'000'000u;
    // The comparison subtracts from the maximum because the sum itself would wrap around
    // unnoticed.
    if (raw.secs > std::numeric_limits<std::uint64_t>::max() - carry) {
        src.fail_data("overflow deserializing Duration");
        return false;
    }
    out = {raw.secs + carry, static_cast<std::uint32_t>(raw.nanos % 1'000'000'000u)};
    return true;
}

const serde::Record<CacheConfig>& serde_record(serde::tag<CacheConfig>) {
    using C = CacheConfig;
    // The three members may be left out and then keep their defaults. A written zero is refused
    // for duration_secs and capacity but accepted for refresh_advance_secs.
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
using quelm_common::config::ConfigSource;
using quelm_common::config::Value;
using namespace quelm_common::config::readers;
using quelm_common::secret::SecretString;
using serde::Source;
namespace msg = serde::msg;

// Identity choices: the first form whose members are all present with valid values wins;
// members the form does not name are ignored. Texts are taken as they are.
const Value* member(const Value& v, std::string_view name) {
    // A value that is not a table gives null, just like a missing member, so the choices below can
    // probe a value of unknown shape. The pointer refers into v and lives no longer than it.
    return v.kind() == Value::Kind::Table ? v.as_table().find(name) : nullptr;
}

std::optional<std::string> text_member(const Value& v, std::string_view name) {
    const Value* m = member(v, name);
    // A member of another type counts as absent: an id written as the number 5 does not select the
    // id form.
    if (m && m->kind() == Value::Kind::String) return m->as_string();
    return std::nullopt;
}

std::optional<models::Domain> domain_choice(const Value& v) {
    // The id wins when both members are present. An id that is not a text falls through to the
    // name.
    if (auto id = text_member(v, "id")) return models::Domain{models::Domain::Id{*id}};
    if (auto name = text_member(v, "name")) return models::Domain{models::Domain::Name{*name}};
    return std::nullopt;
}

// User and Project: by id, or by name within a domain.
template <class Identity>
std::optional<Identity> named_in_domain(const Value& v) {
    // An id suffices and makes the other members irrelevant. Otherwise both name and domain are
    // needed: name "a" alone gives nothing, while name "a" with a domain whose id is "d" gives the
    // named form within that domain.
    if (auto id = text_member(v, "id")) return Identity{typename Identity::Id{*id}};
    auto name = text_member(v, "name");
    const Value* d = member(v, "domain");
    if (!name || !d) return std::nullopt;
    auto domain = domain_choice(*d);
    if (!domain) return std::nullopt;
    return Identity{typename Identity::Name{*name, *domain}};
}

std::optional<models::Scope> scope_choice(const Value& v) {
    // A project that does not resolve does not end the search. With a project that has only a name
    // beside a domain with an id, the result is the domain scope.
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
    // An id stands on its own. A name needs a user as well, and that user must itself resolve by
    // id or by name within a domain.
    if (auto id = text_member(v, "id")) return AC{AC::Id{*id}};
    auto name = text_member(v, "name");
    const Value* u = member(v, "user");
    if (!name || !u) return std::nullopt;
    auto user = named_in_domain<models::User>(*u);
    if (!user) return std::nullopt;
    return AC{AC::Name{*name, *user}};
}

// Returns false in every case, so a reader can report the failure and return in one expression.
bool no_variant(Source& src, std::string_view record_name) {
    src.fail_data("data did not match any variant of untagged enum " + std::string(record_name));
    return false;
}

bool read_scope(Source& src, std::optional<models::Scope>& out) {
    const Value& v = config_source(src).value();
    // An explicit null means no scope and succeeds; another value that fits neither form is an
    // error, not an empty scope.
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
    // Checked before the container is opened so that the error can name the type that was found.
    if (v.kind() != Value::Kind::Table) {
        src.fail_data(msg::invalid_type(cs.found_here(), expecting));
        return false;
    }
    Source::Form form;
    if (!src.begin_container(form, expecting, Source::accept_object)) return false;
    bool have_secret = false;
    // The identity choice needs to see its members together, so they are gathered here during the
    // walk and examined after it. The secret is not copied into this table.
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
        // push_member and pop must stay paired, so the result is tested only after the pop.
        src.push_member(key);
        bool ok = read_secret(src, secret);
        src.pop();
        if (!ok) return false;
        have_secret = true;
    }
    if (!src.end_container(form)) return false;
    // Tested before the identity choice: when both the secret and the identity are wrong, the
    // missing secret is what gets reported.
    if (!have_secret) {
        src.fail_data(msg::missing_field(secret_name));
        return false;
    }
    auto chosen = choose(rest);
    if (!chosen) return no_variant(src, identity_name);
    identity = std::move(*chosen);
    return true;
}

// Each method has a short and a v3 spelling with the same meaning. The comparison is exact, so
// "Password" with a capital does not match.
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
    // A bare text can name a method but has no room for its settings, so it fails either way: a
    // known name is reported as the wrong type, an unknown one as an unknown variant.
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
    // Exactly one member is known to exist here. Its name is checked first, so an unknown method
    // is reported before its settings are read.
    std::string tag = v.as_table().begin()->first;
    bool application_credential = is_application_credential_tag(tag);
    if (!application_credential && !is_password_tag(tag)) return no_constructor(tag);

    Source::Form form;
    if (!src.begin_container(form, "", Source::accept_object)) return false;
    std::string_view key;
    // The walk must be advanced to the single member before read_method can see that member's
    // value as the current one.
    if (src.next_key(key) != Source::Step::item || !src.begin_member_value()) return false;
    src.push_member(tag);
    bool ok;
    if (application_credential) {
        models::V3ApplicationCredentialAuth method;
        ok = read_method(src, "struct V3ApplicationCredentialAuth", "secret", "ApplicationCredential",
                         &application_credential_choice, method.application_credential, method.secret);
        // The method is filled in a local and moved out on success, so a failed read leaves out
        // unchanged.
        if (ok) out.value = std::move(method);
    } else {
        models::V3PasswordAuth method;
        ok = read_method(src, "struct V3PasswordAuth", "password", "User", &named_in_domain<models::User>, method.user,
                         method.password);
        if (ok) out.value = std::move(method);
    }
    src.pop();
    if (!ok) return false;
    // The walk has to reach the end before the container is closed; an error step here makes the
    // read fail too.
    return src.next_key(key) == Source::Step::end && src.end_container(form);
}

}  // namespace

const serde::Record<KeystoneConfig>& serde_record(serde::tag<KeystoneConfig>) {
    using K = KeystoneConfig;
    // auth and scope have readers of their own because their shape depends on what is written: the
    // first is picked by the name of its one member, the second by whichever form fits. Unknown
    // members are refused at this level, whereas the identity choices inside ignore them.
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
