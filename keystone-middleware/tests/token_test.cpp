// Reading the token check's answer, and the token-check error texts.
#include "quelm/keystone/api/token.hpp"

#include <gtest/gtest.h>

#include "quelm/keystone/error.hpp"

namespace keystone_middleware::api::check_token {
namespace {

using namespace std::chrono_literals;
using token::Instant;

// Checks how the JSON answer of a token check becomes a typed record, and how the error types word
// their texts. One test follows a full answer field by field, a table then runs accepted and
// refused variants through `read_token_response`, and the last test pins the display and debug
// texts. The table's bodies share this user object, mostly by way of `token_with`.
const std::string kUser = R"({"id":"u1","name":"alice","domain":{"id":"default","name":"Default"}})";

// `members` is spliced in right after the user object, so it has to begin with a comma. The
// closing braces end the token and then the outer object.
std::string token_with(const std::string& members) {
    return R"({"token":{"expires_at":"2030-01-02T03:04:05.123456789Z","user":)" + kUser + members + "}}";
}

TEST(TokenResponse, ReadsTheFactsAndSkipsEverythingElse) {
    // "issued_at" holds "x", which is no time, so the read succeeds only if that member is skipped
    // unparsed. The nested "x" array and the trailing "extra" check the same inside the user and
    // after the token.
    const std::string body =
        R"({"token":{"methods":["password"],"expires_at":"2030-01-02T05:04:05.5+02:00","issued_at":"x",)"
        R"("user":{"id":"u1","name":"alice","password_expires_at":null,"domain":{"id":"default","name":"Default","x":[1,{}]}},)"
        R"("project":{"id":"p1","name":"admin","domain":{"id":"default","name":"Default"},"is_domain":false},)"
        R"("roles":[{"id":"r1","name":"member"},{"id":"r2","name":"admin"}],"audit_ids":["a1","a2"],"catalog":[]},"extra":1})";
    auto read = read_token_response(body);
    ASSERT_TRUE(read) << read.error().text();
    const auto& t = read->token;
    // The offset is taken off to get UTC: 05:04:05.5 at +02:00 is 03:04:05.5.
    EXPECT_EQ(t.expires_at, Instant(std::chrono::sys_days(std::chrono::year(2030) / 1 / 2)) + 3h + 4min + 5s + 500ms);
    EXPECT_EQ(t.user.name, "alice");
    EXPECT_EQ(t.user.domain.name, "Default");
    ASSERT_TRUE(t.project);
    EXPECT_EQ(t.project->id, "p1");
    // The size has to be asserted first, since `roles[1]` below would be out of range on a shorter
    // list.
    ASSERT_EQ(t.roles.size(), 2u);
    EXPECT_EQ(t.roles[1].name, "admin");
    EXPECT_EQ(t.audit_ids, (std::vector<std::string>{"a1", "a2"}));
    // The expiry instant itself counts as expired; one nanosecond earlier the token still holds.
    EXPECT_FALSE(t.is_expired_at(t.expires_at - 1ns));
    EXPECT_TRUE(t.is_expired_at(t.expires_at));
}

TEST(TokenResponse, AcceptedAndRefusedForms) {
    struct Row {
        const char* name;
        std::string body;
        bool ok;
        std::string error_part;  // part of the reader's text when refused
    };
    // In the array forms position replaces names: expiry, user, project, roles, audit ids, and a
    // role is just its name. Missing roles read as an empty list, while missing audit ids are
    // refused. "Roles" is an unknown member because names match by case, so its admin entry must
    // not show up.
    const std::vector<Row> rows = {
        {"no project", token_with(R"(,"roles":[],"audit_ids":[])"), true, ""},
        {"project null", token_with(R"(,"project":null,"roles":[],"audit_ids":[])"), true, ""},
        {"blank for T and nanoseconds",
         R"({"token":{"expires_at":"2030-01-02 03:04:05.123456789Z","user":)" + kUser + R"(,"roles":[],"audit_ids":[]}})",
         true, ""},
        {"array forms", R"([["2030-01-02T03:04:05Z",["u1","alice",["default","Default"]],null,[["admin"]],[]]])", true, ""},
        // A token scoped to nothing (password authentication without a scope) has no roles.
        {"no roles", token_with(R"(,"audit_ids":[])"), true, ""},
        {"Roles with a capital", token_with(R"(,"Roles":[{"name":"admin"}],"audit_ids":[])"), true, ""},
        {"roles twice", token_with(R"(,"roles":[],"roles":[],"audit_ids":[])"), false, "duplicate field `roles`"},
        {"no audit ids", token_with(R"(,"roles":[])"), false, "missing field `audit_ids`"},
        {"user without domain",
         R"({"token":{"expires_at":"2030-01-02T03:04:05Z","user":{"id":"u","name":"n"},"roles":[],"audit_ids":[]}})", false,
         "missing field `domain`"},
        {"no offset", R"({"token":{"expires_at":"2030-01-02T03:04:05","user":)" + kUser + R"(,"roles":[],"audit_ids":[]}})",
         false, "premature end of input"},
        {"short array", R"([["2030-01-02T03:04:05Z"]])", false, "struct TokenInfo with 5 elements"},
        {"short user array", R"([["2030-01-02T03:04:05Z",["u1"],null,[],[]]])", false, "struct UserInfo with 3 elements"},
        {"token not an object", R"({"token":5})", false, "expected struct TokenInfo"},
        {"no token", R"({"other":{}})", false, "missing field `token`"},
        {"role not an object", token_with(R"(,"roles":[1],"audit_ids":[])"), false, "expected struct RoleObject"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto read = read_token_response(row.body);
        // A refusal that was not expected fails here and prints the reader's text; the check of
        // `error_part` further down then skips that row.
        EXPECT_EQ(bool(read), row.ok) << (read ? "" : read.error().text());
        // Picks the rows "no roles" and "Roles with a capital". The test for "{" keeps out the
        // array form, which has no member names at all but does carry a role.
        if (read && row.body.starts_with("{") && row.body.find(R"("roles")") == std::string::npos) {
            EXPECT_TRUE(read->token.roles.empty());
        }
        if (!read && !row.ok) {
            EXPECT_NE(read.error().text().find(row.error_part), std::string::npos) << read.error().text();
        }
    }
    // The same conversion without a fraction: 03:04:05 at +02:00 is 01:04:05 UTC.
    auto with_offset = read_token_response(R"({"token":{"expires_at":"2030-01-02T03:04:05+02:00","user":)" + kUser +
                                           R"(,"roles":[],"audit_ids":[]}})");
    ASSERT_TRUE(with_offset);
    EXPECT_EQ(with_offset->token.expires_at, Instant(std::chrono::sys_days(std::chrono::year(2030) / 1 / 2)) + 1h + 4min + 5s);
}

TEST(TokenCheckError, DisplayTexts) {
    EXPECT_EQ(TokenCheckError::token_invalid().display(), "token invalid");
    EXPECT_EQ(TokenCheckError::middleware_auth_expired().display(), "middleware auth is expired");
    EXPECT_EQ(TokenCheckError::keystone_auth_timeout().display(), "keystone auth timeout");
    EXPECT_EQ(TokenCheckError::other("x y").display(), "Unknown error: `x y`");
    // Worded like `other`, with a fixed name between the backticks instead of the caller's text.
    EXPECT_EQ(TokenCheckError::invalid_header_value().display(), "Unknown error: `InvalidHeaderValue`");
    EXPECT_EQ(KeystoneError::sdk_error("m").display(), "OpenStack SDK error: m");
    // The debug text names the kind and quotes the message as a field, where display puts a
    // readable prefix before it. A timeout carries no message, so its debug text is the bare name.
    EXPECT_EQ(KeystoneError::sdk_error("m").debug(), R"(SdkError { message: "m" })");
    EXPECT_EQ(KeystoneError::timeout().debug(), "Timeout");
    EXPECT_EQ(KeystoneError::config_error("c").display(), "Configuration error: c");
    EXPECT_EQ(KeystoneError::internal("i").display(), "Internal error: i");
    EXPECT_EQ(KeystoneError::service_error("s").display(), "Keystone service error: s");
    EXPECT_EQ(KeystoneError::token_validation_failed("r").display(), "Token validation failed: r");
}

}  // namespace
}  // namespace keystone_middleware::api::check_token
