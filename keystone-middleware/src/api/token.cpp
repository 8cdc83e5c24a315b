/*
 * Describes how a Keystone token response in JSON becomes C++ structs. Each serde_record overload
 * hands out a table that ties JSON member names to struct fields, and its tag argument selects the
 * overload by type. The tables mirror the nesting of the response: a wrapper holds the token, the
 * token holds user, project and roles, and user and project hold a domain. read_token_response
 * starts at the wrapper and returns either the filled struct or the read error.
 */
#include "quelm/keystone/api/token.hpp"

#include "quelm/common/datetime.hpp"
#include "quelm/common/serde/record.hpp"

namespace keystone_middleware::api::token {

namespace serde = quelm_common::serde;

namespace {

// An RFC 3339 text with an offset; the instant is kept in UTC to the nanosecond.
bool read_instant(serde::Source& src, Instant& out) {
    std::string text;
    if (!src.read_string(text, serde::msg::a_string)) return false;
    auto parsed = quelm_common::datetime::parse_rfc3339(text);
    // A text that does not parse is reported on the source with the parser's own message, and out
    // keeps its former value.
    if (!parsed) {
        src.fail_data(std::string(parsed.error().message()));
        return false;
    }
    // For 1970-01-01T01:00:00.5+01:00 the seconds are 0 and the nanoseconds 500000000, so the
    // instant lies half a second after the epoch.
    out = Instant(std::chrono::seconds(parsed->unix_seconds()) + std::chrono::nanoseconds(parsed->nanosecond()));
    return true;
}

}  // namespace

const serde::Record<DomainInfo>& serde_record(serde::tag<DomainInfo>) {
    // The table is a function-local static: built on the first call, even when threads race for
    // it, and shared by later calls, so the returned reference stays valid after the call.
    static const serde::Record<DomainInfo> r("DomainInfo", {serde::field<&DomainInfo::id>("id"),
                                                            serde::field<&DomainInfo::name>("name")});
    return r;
}

const serde::Record<UserInfo>& serde_record(serde::tag<UserInfo>) {
    static const serde::Record<UserInfo> r("UserInfo", {serde::field<&UserInfo::id>("id"),
                                                        serde::field<&UserInfo::name>("name"),
                                                        serde::field<&UserInfo::domain>("domain")});
    return r;
}

const serde::Record<ProjectInfo>& serde_record(serde::tag<ProjectInfo>) {
    static const serde::Record<ProjectInfo> r("ProjectInfo", {serde::field<&ProjectInfo::id>("id"),
                                                              serde::field<&ProjectInfo::name>("name"),
                                                              serde::field<&ProjectInfo::domain>("domain")});
    return r;
}

const serde::Record<RoleObject>& serde_record(serde::tag<RoleObject>) {
    static const serde::Record<RoleObject> r("RoleObject", {serde::field<&RoleObject::name>("name")});
    return r;
}

const serde::Record<TokenInfo>& serde_record(serde::tag<TokenInfo>) {
    // expires_at names read_instant as its reader because the JSON holds a text while the field
    // holds an instant.
    static const serde::Record<TokenInfo> r("TokenInfo", {
                                                             serde::field<&TokenInfo::expires_at, read_instant>("expires_at"),
                                                             serde::field<&TokenInfo::user>("user"),
                                                             serde::field<&TokenInfo::project>("project"),
                                                             // A token scoped to nothing carries no roles: an empty list, which no
                                                             // role filter admits.
                                                             serde::field<&TokenInfo::roles>("roles", serde::Presence::defaulted),
                                                             serde::field<&TokenInfo::audit_ids>("audit_ids"),
                                                         });
    return r;
}

}  // namespace keystone_middleware::api::token

namespace keystone_middleware::api::check_token {

const quelm_common::serde::Record<TokenResponseWrapper>& serde_record(quelm_common::serde::tag<TokenResponseWrapper>) {
    static const quelm_common::serde::Record<TokenResponseWrapper> r(
        "TokenResponseWrapper", {quelm_common::serde::field<&TokenResponseWrapper::token>("token")});
    return r;
}

tl::expected<TokenResponseWrapper, quelm_common::serde::Error> read_token_response(std::string_view body) {
    // Malformed JSON and a bad expires_at both come back as the error value, so the caller has one
    // failure path.
    return quelm_common::serde::from_json_text<TokenResponseWrapper>(body);
}

}  // namespace keystone_middleware::api::check_token
