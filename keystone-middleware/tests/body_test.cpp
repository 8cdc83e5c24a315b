// The service-token request body, byte for byte.
#include "quelm/keystone/api/create_token.hpp"

#include <gtest/gtest.h>

namespace keystone_middleware::api::create_token {
namespace {

using namespace models;
using config::auth::AuthType;
using config::auth::KeystoneConfig;
using quelm_common::secret::SecretString;

// Builds a password configuration; passing nullopt as scope is how a row asks for a body without a
// "scope" member.
KeystoneConfig password(User user, std::optional<Scope> scope, std::string pw = "pw") {
    return KeystoneConfig{"http://ks/v3", AuthType{V3PasswordAuth{std::move(user), SecretString(pw)}}, std::move(scope)};
}

// Takes no scope, so the application credential rows expect a body that ends after "identity".
KeystoneConfig credential(ApplicationCredential ac) {
    return KeystoneConfig{"http://ks/v3", AuthType{V3ApplicationCredentialAuth{std::move(ac), SecretString("s")}},
                          std::nullopt};
}

// Compares whole strings rather than parsed JSON, so a change in member order or spacing fails
// even if the meaning is the same. For instance, "password" must follow the user's "id", or "name"
// and "domain", and "secret" must come last in an application credential.
TEST(AuthRequestBody, MembersInOrderAndAbsentPartsLeftOut) {
    struct Row {
        const char* name;
        KeystoneConfig config;
        std::string body;
    };
    const std::vector<Row> rows = {
        {"password, user by id, no scope", password(User{User::Id{"u1"}}, std::nullopt),
         R"({"auth":{"identity":{"methods":["password"],"password":{"user":{"id":"u1","password":"pw"}}}}})"},
        {"password, user by name, project scope by id",
         password(User{User::Name{"svc", Domain{Domain::Name{"Default"}}}}, Scope{Scope::Project{Project{Project::Id{"p1"}}}}),
         R"({"auth":{"identity":{"methods":["password"],"password":{"user":{"name":"svc","domain":{"name":"Default"},)"
         R"("password":"pw"}}},"scope":{"project":{"id":"p1"}}}})"},
        {"project scope by name", password(User{User::Id{"u"}}, Scope{Scope::Project{Project{Project::Name{"admin", Domain{Domain::Id{"default"}}}}}}),
         R"({"auth":{"identity":{"methods":["password"],"password":{"user":{"id":"u","password":"pw"}}},)"
         R"("scope":{"project":{"name":"admin","domain":{"id":"default"}}}}})"},
        {"domain scope by id", password(User{User::Id{"u"}}, Scope{Scope::Domain{Domain{Domain::Id{"d"}}}}),
         R"({"auth":{"identity":{"methods":["password"],"password":{"user":{"id":"u","password":"pw"}}},"scope":{"domain":{"id":"d"}}}})"},
        {"application credential by id", credential(ApplicationCredential{ApplicationCredential::Id{"ac"}}),
         R"({"auth":{"identity":{"methods":["application_credential"],"application_credential":{"id":"ac","secret":"s"}}}})"},
        {"application credential by name",
         credential(ApplicationCredential{ApplicationCredential::Name{"ac", User{User::Name{"u", Domain{Domain::Name{"D"}}}}}}),
         R"({"auth":{"identity":{"methods":["application_credential"],"application_credential":{"name":"ac",)"
         R"("user":{"name":"u","domain":{"name":"D"}},"secret":"s"}}}})"},
        {"escapes in the password", password(User{User::Id{"u"}}, std::nullopt, "a\"b\\c\nd\xc3\xa9"),
         "{\"auth\":{\"identity\":{\"methods\":[\"password\"],\"password\":{\"user\":{\"id\":\"u\",\"password\":\"a\\\"b\\\\c\\nd\xc3\xa9\"}}}}}"},
    };
    // A mismatch does not stop the loop, so one run reports every failing row, and the trace adds
    // the row's name to the message.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The writer returns the body wrapped as a secret, since it contains the password, so
        // expose() is needed to compare the text.
        EXPECT_EQ(write_auth_request(auth_request_from_keystone_config(row.config)).expose(), row.body);
    }
}

}  // namespace
}  // namespace keystone_middleware::api::create_token
