/*
 * Obtains a service token from Keystone. The configured account becomes an AuthRequest, which is
 * written as JSON and sent with a POST; the token comes back in a response header, not in the
 * body. When Keystone answers with an unexpected status, a second set of helpers walks the same
 * request to build log fields that name the account and scope without the secret. A new form of
 * identity therefore has to be handled in both the JSON writers and the log helpers.
 */
#include "quelm/keystone/api/create_token.hpp"

#include "quelm/common/log.hpp"
#include "quelm/common/serde/writer.hpp"

namespace keystone_middleware::api::create_token {

namespace asio = boost::asio;
namespace log = quelm_common::log;
using quelm_common::secret::SecretString;
using quelm_common::serde::JsonWriter;

namespace {

constexpr std::string_view kTarget = "keystone_middleware::api::create_token";

// Merges several lambdas into one visitor for std::visit. The visits in this code have no
// catch-all lambda, so a new variant alternative stops the build until it is handled.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// Writes a complete object, such as {"id":"default"} or {"name":"Default"}, so the caller only has
// to write the key before it.
void write_domain(JsonWriter& w, const models::Domain& domain) {
    w.begin_object();
    std::visit(Overload{[&](const models::Domain::Id& d) { w.key("id"), w.value(d.id); },
                        [&](const models::Domain::Name& d) { w.key("name"), w.value(d.name); }},
               domain.value);
    w.end_object();
}

// The members of a user or a project, inside an object the caller opened.
template <class Identity>
void write_identity_members(JsonWriter& w, const Identity& identity) {
    std::visit(Overload{[&](const typename Identity::Id& i) { w.key("id"), w.value(i.id); },
                        [&](const typename Identity::Name& n) {
                            // A name is unique only within its domain, so the domain goes with it:
                            // "name":"quelm","domain":{"id":"default"}. An id needs no domain.
                            w.key("name");
                            w.value(n.name);
                            w.key("domain");
                            write_domain(w, n.domain);
                        }},
               identity.value);
}

// The project form needs its own braces around the identity members, giving
// {"project":{"id":"p1"}}, whereas write_domain brings its own.
void write_scope(JsonWriter& w, const models::Scope& scope) {
    w.begin_object();
    std::visit(Overload{[&](const models::Scope::Project& p) {
                            w.key("project");
                            w.begin_object();
                            write_identity_members(w, p.project);
                            w.end_object();
                        },
                        [&](const models::Scope::Domain& d) {
                            w.key("domain");
                            write_domain(w, d.domain);
                        }},
               scope.value);
    w.end_object();
}

void write_application_credential(JsonWriter& w, const models::V3ApplicationCredentialAuth& method) {
    w.begin_object();
    std::visit(Overload{[&](const models::ApplicationCredential::Id& i) { w.key("id"), w.value(i.id); },
                        [&](const models::ApplicationCredential::Name& n) {
                            // A credential's name is unique only per user, so the owner is written
                            // too; the id form goes without it.
                            w.key("name");
                            w.value(n.name);
                            w.key("user");
                            w.begin_object();
                            write_identity_members(w, n.user);
                            w.end_object();
                        }},
               method.application_credential.value);
    w.key("secret");
    w.value(method.secret.expose());
    w.end_object();
}

// Fields that name a domain, a user or a project of the request, each under `prefix`:
// "user=quelm user_domain=default", "user_id=…", "user_domain_name=Default", ...
using quelm_common::log::Span;
// The suffix tells the two forms apart: with prefix "user", an id gives user_domain and a name
// gives user_domain_name. The given span stays as it is, so the fields exist only in the returned
// one.
Span with_domain(const Span& span, const std::string& prefix, const models::Domain& domain) {
    return std::visit(Overload{[&](const models::Domain::Id& d) { return span.with({{prefix + "_domain", d.id}}); },
                               [&](const models::Domain::Name& d) { return span.with({{prefix + "_domain_name", d.name}}); }},
                      domain.value);
}
// An id becomes one field, such as user_id. A name takes the bare prefix as its key and then adds
// its domain under the same prefix, so "quelm" in domain id "default" yields user=quelm and
// user_domain=default.
template <class Identity>
Span with_identity(const Span& span, const std::string& prefix, const Identity& identity) {
    return std::visit(Overload{[&](const typename Identity::Id& i) { return span.with({{prefix + "_id", i.id}}); },
                               [&](const typename Identity::Name& n) {
                                   return with_domain(span.with({{prefix, n.name}}), prefix, n.domain);
                               }},
                      identity.value);
}

// The account and the scope a failed request asked for, for its log line; never the secret.
Span account_span(const AuthRequest& request) {
    Span span = std::visit(
        Overload{[](const PasswordRequest& p) { return with_identity(Span{}, "user", p.user.user); },
                 [](const models::V3ApplicationCredentialAuth& a) {
                     // A credential given by id carries no user, so the id is the only account
                     // field in the log; one given by name also brings its owner's fields.
                     return std::visit(
                         Overload{[](const models::ApplicationCredential::Id& i) {
                                      return Span{{"application_credential_id", i.id}};
                                  },
                                  [](const models::ApplicationCredential::Name& n) {
                                      return with_identity(Span{{"application_credential", n.name}}, "user", n.user);
                                  }},
                         a.application_credential.value);
                 }},
        request.auth.identity.method.value);
    // An unscoped request is marked with scope=none, and returning here keeps the visit below from
    // reading an empty optional.
    if (!request.auth.scope) return span.with({{"scope", "none"}});
    return std::visit(Overload{[&](const models::Scope::Project& p) { return with_identity(span, "project", p.project); },
                               [&](const models::Scope::Domain& d) { return with_domain(span, "scope", d.domain); }},
                      request.auth.scope->value);
}

}  // namespace

// The methods list and the method variant must agree, because write_auth_request writes the list
// as it stands but picks the JSON key from the variant. Setting both in one branch keeps them
// paired. An absent scope stays absent.
AuthRequest auth_request_from_keystone_config(const config::auth::KeystoneConfig& config) {
    AuthRequest request;
    std::visit(Overload{[&](const models::V3PasswordAuth& p) {
                            request.auth.identity.methods = {"password"};
                            request.auth.identity.method.value = PasswordRequest{PasswordUserRequest{p.user, p.password}};
                        },
                        [&](const models::V3ApplicationCredentialAuth& a) {
                            request.auth.identity.methods = {"application_credential"};
                            request.auth.identity.method.value = a;
                        }},
               config.auth.value);
    request.auth.scope = config.scope;
    return request;
}

// Builds {"auth":{"identity":{"methods":[...],...},"scope":{...}}}, where the member after
// "methods" has the same name as the method listed there. Each begin_object needs its end_object
// in the matching branch, or the nesting of everything after it shifts.
SecretString write_auth_request(const AuthRequest& request) {
    std::string out;
    out.reserve(4096);  // the secret is written once into this buffer, which the holder then wipes
    JsonWriter w(out);
    w.begin_object();
    w.key("auth");
    w.begin_object();
    w.key("identity");
    w.begin_object();
    w.key("methods");
    w.value(request.auth.identity.methods);
    std::visit(Overload{[&](const PasswordRequest& p) {
                            w.key("password");
                            w.begin_object();
                            w.key("user");
                            w.begin_object();
                            write_identity_members(w, p.user.user);
                            // The password sits inside the user object, next to the id or name,
                            // whereas an application credential carries its secret in its own
                            // object.
                            w.key("password");
                            w.value(p.user.password.expose());
                            w.end_object();
                            w.end_object();
                        },
                        [&](const models::V3ApplicationCredentialAuth& a) {
                            w.key("application_credential");
                            write_application_credential(w, a);
                        }},
               request.auth.identity.method.value);
    w.end_object();
    // Without a scope the key is left out altogether; no null is written.
    if (request.auth.scope) {
        w.key("scope");
        write_scope(w, *request.auth.scope);
    }
    w.end_object();
    w.end_object();
    return SecretString(std::move(out));
}

// The request is held by reference and read again after the wait, for the log line, so the caller
// must keep it alive until the coroutine has finished.
asio::awaitable<tl::expected<SecretString, KeystoneError>> create_token(
    const quelm_http_client::Client& client, quelm_common::url::Url endpoint, const AuthRequest& request,
    std::optional<quelm_http_client::Clock::time_point> deadline) {
    SecretString body = write_auth_request(request);
    std::vector<quelm_http_client::Header> headers{{"content-type", "application/json", false}};
    std::string method = "POST";
    std::string text(body.expose());
    auto sent = co_await client.send(std::move(method), endpoint, std::move(headers), std::move(text), deadline);
    // A timeout gets no kind of its own here, unlike in a token check: every failure to send
    // becomes an SdkError with the client's text, and no log line is written for it.
    if (!sent) co_return tl::unexpected(KeystoneError::sdk_error("Failed to send request: " + sent.error().text));
    // Success is exactly 201, the status for a newly created token; even a 200 is treated as a
    // failure. For a 401 the log and the error both read "Authentication failed: 401" followed by
    // the reason, but only the log names the account.
    if (sent->status != 201) {
        std::string status = "Authentication failed: " + std::to_string(sent->status) + " " + sent->reason;
        log::error(account_span(request), kTarget, "{}", status);
        co_return tl::unexpected(KeystoneError::sdk_error(std::move(status)));
    }
    const std::string* token = sent->header("x-subject-token");
    if (!token) co_return tl::unexpected(KeystoneError::sdk_error("No token in response"));
    // Allows tab and 0x20 to 0x7e, a narrower range than make_sensitive_header accepts, so a token
    // returned from here cannot later be refused as a header value in a token check.
    for (unsigned char c : *token)
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) co_return tl::unexpected(KeystoneError::sdk_error("Token isn't UTF-8"));
    co_return SecretString(*token);
}

}  // namespace keystone_middleware::api::create_token
