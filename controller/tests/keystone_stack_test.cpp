// The "/v1" stack with the token-checking layer built from settings, around a test route on
// loopback: against the fake identity service, and against a real one when the test run
// started it (QUELM_TEST_KEYSTONE_URL, QUELM_TEST_KEYSTONE_PASSWORD).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "../../server/tests/http_test_server.hpp"
#include "middleware/stack.hpp"
#include "quelm/common/log.hpp"
#include "quelm/http_client/client.hpp"
#include "quelm/keystone/middleware.hpp"
#include "quelm/testing/fake_identity.hpp"
#include "quelm/testing/http_send.hpp"
#include "quelm/testing/runtime.hpp"
#include "quelm/testing/support.hpp"

namespace quelm_controller::middleware {
namespace {

using namespace std::chrono_literals;
using keystone_middleware::middleware::AuthTokenLayer;
using keystone_middleware::middleware::KeystoneAuth;
using quelm_testing::FakeIdentity;
using quelm_testing::IdentityBehaviour;
using quelm_testing::IdentityRequestKind;
using quelm_testing::IdentityUserToken;
using testing::HasSubstr;
namespace config = keystone_middleware::config;
namespace models = keystone_middleware::api::models;

using quelm_testing::Runtime;

using Answer = quelm_testing::HttpAnswer;
using quelm_testing::http_send;

// Builds the whole chain in its constructor: settings become an AuthTokenLayer, apply_api_stack
// puts it around a router with one route, that router is nested below "/v1", and a TestServer
// serves the result. The route's handler keeps a pointer to this object, so the object must stay
// where it was built for as long as the server runs.
struct KeystoneLayers {
    KeystoneLayers(Runtime& rt, const std::string& auth_url, std::optional<config::CacheConfig> cache = config::CacheConfig{},
          config::Duration timeout = {30, 0}, models::User user = models::User{models::User::Name{"quelm", models::Domain{models::Domain::Name{"Default"}}}},
          std::string password = "service-password") {
        // The layer signs in with a password and asks for a token scoped to the project "admin" of
        // the domain with id "default". The tests that read the sign-in body or its error line
        // expect these same names.
        config::auth::KeystoneConfig keystone{
            auth_url, config::auth::AuthType{models::V3PasswordAuth{std::move(user), quelm_common::secret::SecretString(password)}},
            models::Scope{models::Scope::Project{models::Project{models::Project::Name{"admin", models::Domain{models::Domain::Id{"default"}}}}}}};
        config::ConnectionConfig connection;
        connection.timeout = timeout;
        // The identity services used here may be reached over plain http. With require_https left
        // on, such a URL is not called at all and each request with a token would end in 500.
        connection.require_https = false;
        // The layer works on the runtime's executor, so each test declares its Runtime before its
        // KeystoneLayers and thereby destroys it afterwards.
        auto layer = AuthTokenLayer::try_new(rt.executor(), std::move(keystone), cache, std::move(connection));
        // EXPECT and not ASSERT, because the ASSERT macros return from the function, in a form a
        // constructor does not allow.
        EXPECT_TRUE(layer);
        quelm_server::Router api;
        api.route("GET", "/ping", [this](quelm_server::Request request) -> boost::asio::awaitable<quelm_server::Response> {
            // Counts only requests that arrive with the caller's KeystoneAuth attached. A request
            // that slipped past the token check would still get its 200 "pong" but leave the count
            // behind, which is why a test compares the count with the number of 200 answers.
            if (request.extensions.get<KeystoneAuth>()) ++admitted;
            co_return quelm_server::Response::text(200, "pong");
        });
        apply_api_stack(api, *layer);
        quelm_server::Router app;
        app.nest("/v1", std::move(api));
        server = std::make_unique<quelm_server::testing::TestServer>(std::move(app));
    }
    // The port is known only once the server has been built, so the URL is put together on demand.
    std::string url() const { return "http://127.0.0.1:" + std::to_string(server->port()) + "/v1/ping"; }

    std::atomic<int> admitted{0};
    // Declared after the counter, so it is destroyed first: the server goes while the counter its
    // handler touches still exists.
    std::unique_ptr<quelm_server::testing::TestServer> server;
};

// How long a test waits for the token layer's two start-up checks of its service token:
// generous, for a loaded machine; the wait ends as soon as both are there.
constexpr auto kStartUp = 20s;

// The third field is set for headers that carry a token, here and in the real-service test, and is
// false for an ordinary header such as content-type.
std::vector<quelm_http_client::Header> token_header(std::string token) { return {{"x-auth-token", std::move(token), true}}; }

// Runs `f` with logging set to `spec` and returns what the process wrote to stdout meanwhile. The
// capture covers every thread, so lines from the runtime's and the server's threads are included,
// but a line written after `f` returns is lost. `f` must therefore wait for the answer whose log
// lines matter. googletest allows one stdout capture at a time, so calls must not be nested.
std::string captured(const std::function<void()>& f, const char* spec = "keystone_middleware=debug,quelm_controller=warn") {
    quelm_common::log::init(spec);
    ::testing::internal::CaptureStdout();
    f();
    auto out = ::testing::internal::GetCapturedStdout();
    // Puts logging back to the empty filter, so the chosen one does not leak into later tests.
    quelm_common::log::init("");
    return out;
}

// Sends one request per row through a single stack and compares status, body and log line. The
// rows separate three outcomes: the caller's token is refused (401), the identity service gives no
// usable verdict (500), and the verdict does not come in time (408).
TEST(KeystoneStack, AnswersWithTheFakeIdentityService) {
    FakeIdentity fake;
    // This token keeps the defaults of the fake and is the one that is admitted. The three below
    // each change a single property, so a refusal can be put down to that property.
    fake.add_user_token("admin-token");
    fake.add_user_token("reader-token", IdentityUserToken{.roles = {"reader"}});
    fake.add_user_token("unscoped-token", IdentityUserToken{.project = std::nullopt});
    // The fake knows this token and describes it with an expiry in the past. The log line expected
    // for it differs from that of a token the fake does not know.
    fake.add_user_token("old-token", IdentityUserToken{.expires_at = "2001-01-01T00:00:00Z"});
    Runtime rt;
    // The limit holds for the service's own start-up requests as well: one that misses it is
    // tried again only a reauthentication period (15 s) later, so it leaves room for a loaded
    // machine.
    constexpr auto kLimit = 2s;
    // {2, 0} is kLimit in seconds; the two must change together, or the timing checks of the 408
    // row no longer fit.
    KeystoneLayers stack(rt, fake.url(), config::CacheConfig{}, {2, 0});
    // At start-up the layer obtains its own token and then checks it twice. Waiting for both
    // checks keeps that traffic from overlapping the rows, where a first request might otherwise
    // meet a layer that has not signed in yet.
    ASSERT_TRUE(fake.wait_for(IdentityRequestKind::SelfCheck, 2, kStartUp));
    quelm_http_client::Client client;

    struct Row {
        const char* name;
        std::vector<quelm_http_client::Header> headers;
        IdentityBehaviour behaviour;
        unsigned status;
        // Compared exactly, so an empty string here demands an empty body.
        std::string body;
        // Looked for as a part of the captured output; an empty string means that nothing is asked
        // of the log.
        std::string log;
    };
    // The 401 answers come in two forms. A token that is absent, malformed, unknown or expired
    // gets an empty body, while a valid token without an allowed role gets a text body. The rows
    // with a failing identity service each use a token not seen before, so no remembered verdict
    // can stand in for the failing call.
    const std::vector<Row> rows = {
        {"admin", token_header("admin-token"), {}, 200, "pong", ""},
        {"no header", {}, {}, 401, "", "WARN  keystone_middleware::middleware: Failed to extract token from request: Missing required header: authentication token"},
        {"byte 0x80", token_header("admin\x80"), {}, 401, "", "Failed to extract token from request: Invalid header format: x-auth-token"},
        {"unknown", token_header("made-up"), {}, 401, "", "DEBUG keystone_middleware::middleware: Token is invalid"},
        {"expired", token_header("old-token"), {}, 401, "", "DEBUG keystone_middleware::middleware: Token has expired"},
        {"role reader", token_header("reader-token"), {}, 401, "Missing or invalid authentication token", "None of allowed roles is present"},
        {"unscoped, without roles", token_header("unscoped-token"), {}, 401, "Missing or invalid authentication token", "None of allowed roles is present"},
        {"403", token_header("t403"), {.status = 403}, 500, "", "WARN  keystone_middleware::middleware: Token validation failed: OpenStack SDK error: Token validation failed: Unknown error: `Keystone authentication request failed with status: 403 Forbidden`"},
        {"500", token_header("t500"), {.status = 500}, 500, "", "500 Internal Server Error"},
        {"200 without token", token_header("t200"), {.malformed_body = true}, 500, "", "Failed to parse response: "},
        {"slower than the limit", token_header("tslow"), {.delay = 3 * kLimit}, 408, "", "WARN  keystone_middleware::middleware: Token validation failed: Timeout waiting for token validation"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Set anew for each row, so the fault of one row does not carry over to the next. Only
        // checks of callers' tokens are affected; the layer's own sign-in and self checks keep
        // working.
        fake.set_behaviour(IdentityRequestKind::UserCheck, row.behaviour);
        Answer answer;
        const auto t0 = std::chrono::steady_clock::now();
        const auto log = captured([&] { answer = http_send(rt, client, "GET", stack.url(), row.headers); });
        const auto took = std::chrono::steady_clock::now() - t0;
        ASSERT_TRUE(answer) << answer.error().text;
        EXPECT_EQ(answer->status, row.status);
        EXPECT_EQ(answer->body, row.body);
        // A refusal carries no x-request-id header. Nothing is asserted about that header for the
        // admitted row.
        if (row.status != 200) {
            EXPECT_EQ(answer->header("x-request-id"), nullptr);
        }
        if (!row.log.empty()) {
            EXPECT_THAT(log, HasSubstr(row.log));
        }
        if (row.status == 408) {
            // With kLimit at 2 s the answer must take at least 1.95 s and less than 4 s, while the
            // fake would reply only after 6 s. The 50 ms allow for small differences between the
            // two clocks' start points.
            EXPECT_GE(took, kLimit - 50ms);
            EXPECT_LT(took, 2 * kLimit);  // long before the answer would have come
        }
    }
    // Without this the 6 s delay of the last row would still apply, and the unknown token below
    // would get 408 instead of 401.
    fake.set_behaviour(IdentityRequestKind::UserCheck, {});
    // An unknown token is asked about every time; an admitted one once.
    fake.clear_requests();
    for (int i = 0; i < 2; ++i) EXPECT_EQ(http_send(rt, client, "GET", stack.url(), token_header("made-up"))->status, 401u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(http_send(rt, client, "GET", stack.url(), token_header("admin-token"))->status, 200u);
    // The count was cleared just above, so the two checks are those of "made-up". The three
    // requests with "admin-token" add none, because its entry dates from the first row of the
    // table.
    EXPECT_EQ(fake.count(IdentityRequestKind::UserCheck), 2u);
    // One admission from the "admin" row and three from the loop above; no refused request reached
    // the handler.
    EXPECT_EQ(stack.admitted, 4);
}

// Two properties of the token cache: simultaneous requests with the same new token share one
// check, and a full cache drops the entry that has gone unused longest.
TEST(KeystoneStack, ConcurrentNewTokenIsCheckedOnceAndCapacityEvicts) {
    FakeIdentity fake;
    Runtime rt;
    // The cache has room for two tokens, and its 300 s outlast the test, so an entry can disappear
    // only by being evicted.
    KeystoneLayers stack(rt, fake.url(), config::CacheConfig{300, 2, 2});
    ASSERT_TRUE(fake.wait_for(IdentityRequestKind::SelfCheck, 2, kStartUp));
    for (auto t : {"a", "b", "c"}) fake.add_user_token(t);
    // The delay keeps the first check under way while the other requests arrive. With an immediate
    // reply most of them would find a finished entry, and the sharing of a running check would not
    // be exercised.
    fake.set_behaviour(IdentityRequestKind::UserCheck, IdentityBehaviour{.delay = 100ms});
    quelm_http_client::Client client;
    std::vector<std::future<Answer>> answers;
    // std::launch::async gives each request a thread of its own; the default policy could defer
    // the calls and run them one after another in get().
    for (int i = 0; i < 50; ++i)
        answers.push_back(std::async(std::launch::async, [&] { return http_send(rt, client, "GET", stack.url(), token_header("a")); }));
    for (auto& a : answers) EXPECT_EQ(a.get()->status, 200u);
    // All 50 answers are in by now, so a second check for the same token would have been counted.
    EXPECT_EQ(fake.count(IdentityRequestKind::UserCheck), 1u);
    // The number of checks goes from 1 to 2 with this new token "b", stays at 2 for the cached
    // "a", and becomes 3 with "c", which leaves "a" and "c" in the cache.
    http_send(rt, client, "GET", stack.url(), token_header("b"));
    http_send(rt, client, "GET", stack.url(), token_header("a"));  // b is now the least recently used
    http_send(rt, client, "GET", stack.url(), token_header("c"));  // evicts b
    EXPECT_EQ(fake.count(IdentityRequestKind::UserCheck), 3u);
    // "a" was stored before "b" but is still there, so eviction goes by last use and not by age.
    // Evicting the oldest entry would have made this a fourth check.
    http_send(rt, client, "GET", stack.url(), token_header("a"));
    EXPECT_EQ(fake.count(IdentityRequestKind::UserCheck), 3u);
    // "b" had to make room for "c", so it is asked about again, as the fourth check.
    http_send(rt, client, "GET", stack.url(), token_header("b"));
    EXPECT_EQ(fake.count(IdentityRequestKind::UserCheck), 4u);
}

// ---- against a real identity service

struct RealKeystone {
    // Paths such as "/auth/tokens" are appended directly, so it must not end in a slash.
    std::string url;       // ".../v3"
    std::string password;  // of the bootstrap admin
    static std::optional<RealKeystone> from_env() {
        const char* url = std::getenv("QUELM_TEST_KEYSTONE_URL");
        const char* password = std::getenv("QUELM_TEST_KEYSTONE_PASSWORD");
        // Both variables must be set, and an empty URL counts as none. An empty password is
        // accepted as given.
        if (!url || !password || !*url) return std::nullopt;
        return RealKeystone{url, password};
    }
};

// Builds the body of a sign-in for the project "admin". `user` holds whatever identifies the
// account, either name and domain or just an id, and the password is added to a copy of it. In the
// braces, nlohmann::json turns a list of pairs that start with a string into an object, and
// {"password"} into an array of one element, the form "methods" needs.
std::string password_body(const nlohmann::json& user, const std::string& password) {
    nlohmann::json u = user;
    u["password"] = password;
    return nlohmann::json{{"auth",
                           {{"identity", {{"methods", {"password"}}, {"password", {{"user", u}}}}},
                            {"scope", {{"project", {{"name", "admin"}, {"domain", {{"id", "default"}}}}}}}}}}
        .dump();
}

// Prepares an admin token and a token of a user with only the role "reader" directly at the
// identity service, then drives three stacks with them: one with a short cache lifetime, one whose
// service account is given by id, and one with a wrong service password.
TEST(KeystoneStack, RealIdentityService) {
    auto real = RealKeystone::from_env();
    if (!real) GTEST_SKIP() << "QUELM_TEST_KEYSTONE_URL is not set";
    Runtime rt;
    quelm_http_client::Client client;
    const nlohmann::json admin_user = {{"name", "admin"}, {"domain", {{"name", "Default"}}}};
    auto issued = http_send(rt, client, "POST", real->url + "/auth/tokens", {{"content-type", "application/json"}},
                       password_body(admin_user, real->password));
    // The message shows the reply's body when a reply came at all, and the transport error
    // otherwise.
    ASSERT_TRUE(issued && issued->status == 201) << (issued ? issued->body : issued.error().text);
    // Keystone hands out the token itself in this response header; the JSON body only describes
    // it, and supplies the account's id for the second stack.
    const std::string admin_token = *issued->header("x-subject-token");
    const std::string admin_id = nlohmann::json::parse(issued->body)["token"]["user"]["id"];
    // Adds the admin's credentials to a call on the identity service. The x-auth-token says who is
    // asking; a token to be acted on goes into `more` as x-subject-token.
    auto as_admin = [&](std::vector<quelm_http_client::Header> more = {}) {
        more.push_back({"x-auth-token", admin_token, true});
        more.push_back({"content-type", "application/json", false});
        return more;
    };

    // A user with only the role "reader" on the project admin.
    const std::string reader = "reader-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    auto made = http_send(rt, client, "POST", real->url + "/users", as_admin(),
                     nlohmann::json{{"user", {{"name", reader}, {"password", "reader-pw"}, {"domain_id", "default"}}}}.dump());
    ASSERT_TRUE(made && made->status == 201) << (made ? made->body : made.error().text);
    const std::string reader_id = nlohmann::json::parse(made->body)["user"]["id"];
    // The grant below takes ids in its path, so role and project are first looked up by name.
    // at(0) throws when a list is empty, which ends the test there.
    auto roles = http_send(rt, client, "GET", real->url + "/roles?name=reader", as_admin());
    auto projects = http_send(rt, client, "GET", real->url + "/projects?name=admin", as_admin());
    ASSERT_TRUE(roles && projects);
    const std::string role_id = nlohmann::json::parse(roles->body)["roles"].at(0)["id"];
    const std::string project_id = nlohmann::json::parse(projects->body)["projects"].at(0)["id"];
    auto granted = http_send(rt, client, "PUT", real->url + "/projects/" + project_id + "/users/" + reader_id + "/roles/" + role_id,
                        as_admin());
    ASSERT_TRUE(granted && granted->status == 204) << (granted ? granted->body : granted.error().text);
    // Must follow the grant: Keystone issues no token for a project on which the user has no role,
    // and the token lists the roles held when it is issued.
    auto reader_issued = http_send(rt, client, "POST", real->url + "/auth/tokens", {{"content-type", "application/json"}},
                              password_body({{"id", reader_id}}, "reader-pw"));
    ASSERT_TRUE(reader_issued && reader_issued->status == 201);
    const std::string reader_token = *reader_issued->header("x-subject-token");

    {
        // A lifetime of one second lets the revocation further down show after a short sleep. The
        // service account here is the admin itself.
        KeystoneLayers stack(rt, real->url, config::CacheConfig{1, 0, 1024}, {30, 0},
                    models::User{models::User::Name{"admin", models::Domain{models::Domain::Name{"Default"}}}}, real->password);
        EXPECT_EQ(http_send(rt, client, "GET", stack.url(), token_header(admin_token))->status, 200u);
        // The token is genuine, so it is the role check that refuses it, which the text body
        // shows. The made-up token below fails earlier and gets an empty body.
        auto refused = http_send(rt, client, "GET", stack.url(), token_header(reader_token));
        EXPECT_EQ(refused->status, 401u);
        EXPECT_EQ(refused->body, "Missing or invalid authentication token");
        auto made_up = http_send(rt, client, "GET", stack.url(), token_header("gAAAAABmadeup"));
        EXPECT_EQ(made_up->status, 401u);
        EXPECT_EQ(made_up->body, "");
        // A revoked token is refused once its entry is stale.
        auto second = http_send(rt, client, "POST", real->url + "/auth/tokens", {{"content-type", "application/json"}},
                           password_body(admin_user, real->password));
        // A separate token is revoked, because admin_token is still needed to authorise the DELETE
        // and for the stacks that follow.
        const std::string revoked = *second->header("x-subject-token");
        // This first use puts the token into the cache, so the refusal at the end has to get past
        // a stored verdict.
        EXPECT_EQ(http_send(rt, client, "GET", stack.url(), token_header(revoked))->status, 200u);
        auto deleted = http_send(rt, client, "DELETE", real->url + "/auth/tokens", as_admin({{"x-subject-token", revoked, true}}));
        EXPECT_EQ(deleted->status, 204u);
        // Slightly longer than the one-second lifetime, so the next request asks the identity
        // service again and learns of the revocation.
        std::this_thread::sleep_for(1100ms);
        EXPECT_EQ(http_send(rt, client, "GET", stack.url(), token_header(revoked))->status, 401u);
    }
    {
        // The service account given by id signs in too.
        KeystoneLayers stack(rt, real->url, config::CacheConfig{}, {30, 0}, models::User{models::User::Id{admin_id}},
                             real->password);
        EXPECT_EQ(http_send(rt, client, "GET", stack.url(), token_header(admin_token))->status, 200u);
    }
    // The stack is built inside the capture because the failed sign-in is logged on its account.
    // The caller's token is valid, yet the answer is 500 and not 401: the service cannot check any
    // token without one of its own.
    const auto log = captured(
        [&] {
            KeystoneLayers stack(rt, real->url, config::CacheConfig{}, {30, 0},
                        models::User{models::User::Name{"admin", models::Domain{models::Domain::Name{"Default"}}}}, "wrong-password-7");
            EXPECT_EQ(http_send(rt, client, "GET", stack.url(), token_header(admin_token))->status, 500u);
        },
        "keystone_middleware=error");
    // The line names the account and the scope it asked for, and never its password.
    EXPECT_THAT(log, HasSubstr("ERROR keystone_middleware::api::create_token: Authentication failed: 401 Unauthorized "
                               "user=admin user_domain_name=Default project=admin project_domain=default"));
    EXPECT_THAT(log, testing::Not(HasSubstr("wrong-password-7")));
}

// ---- the built program

// `connection`: the `[auth.connection]` section as written, or none.
std::string program_config(const std::string& auth_url,
                           const std::string& connection = "[auth.connection]\nrequire_https = false\n") {
    // Produces the controller's settings as TOML, with the same account and scope as
    // KeystoneLayers uses. The URL is pasted between quotes without escaping, so it must contain
    // no quote or backslash. An empty `connection` leaves the section out and the defaults in
    // force.
    return "[auth.keystone]\nauth_url = \"" + auth_url +
           "\"\n[auth.keystone.auth.password]\nname = \"quelm\"\npassword = \"service-password\"\n"
           "[auth.keystone.auth.password.domain]\nname = \"Default\"\n"
           "[auth.keystone.scope.project]\nname = \"admin\"\n[auth.keystone.scope.project.domain]\nid = \"default\"\n" +
           connection;
}

// Runs the built controller as a separate process with its own settings file, in contrast to
// KeystoneLayers, which assembles the layers inside the test.
struct Program {
    explicit Program(const std::string& config_text) {
        // The stream is a temporary and closes at the end of this statement, so the file is
        // complete before the process reads it.
        std::ofstream(dir / "config.toml") << config_text;
        quelm_testing::RunOptions options;
        // The most detailed level, so the check that no line holds a secret covers debug and trace
        // lines too.
        options.env["QUELM_LOG"] = "trace";
        // Port 0 lets the system pick a free port; a test that needs the number reads it from the
        // "listening on" line.
        process = std::make_unique<quelm_testing::Process>(
            quelm_testing::built_program("controller/quelm-controller"),
            std::vector<std::string>{"--config", (dir / "config.toml").string(), "--tcp-address", "127.0.0.1", "--tcp-port", "0"},
            options);
    }
    // Declared before the process, so the directory with the settings file is removed only after
    // the process object is gone.
    quelm_testing::TempDir dir;
    std::unique_ptr<quelm_testing::Process> process;
};

TEST(KeystoneProgram, StartUpIssuesTheServiceTokenAndNoLineHoldsASecret) {
    FakeIdentity fake;
    Program program(program_config(fake.url()));
    // The second self check is the last request examined below, so the program is not stopped
    // before all three have been recorded.
    ASSERT_TRUE(fake.wait_for(IdentityRequestKind::SelfCheck, 2, 20s));
    ASSERT_TRUE(program.process->wait_for_out("Management service listening on http://", 20000));
    program.process->send_signal(SIGINT);
    const auto result = program.process->wait(20000);
    const auto seen = fake.requests();
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[0].kind, IdentityRequestKind::Issue);
    // Compared as text, so the order of the fields counts as well as their values.
    EXPECT_EQ(seen[0].body,
              R"({"auth":{"identity":{"methods":["password"],"password":{"user":{"name":"quelm","domain":{"name":"Default"},)"
              R"("password":"service-password"}}},"scope":{"project":{"name":"admin","domain":{"id":"default"}}}}})");
    const std::string token = fake.service_tokens().at(0);
    // The service token appears in both headers: it is the caller's credential and also the token
    // being asked about.
    for (std::size_t i : {1u, 2u}) {
        EXPECT_EQ(seen[i].kind, IdentityRequestKind::SelfCheck);
        EXPECT_EQ(seen[i].header("x-auth-token"), token);
        EXPECT_EQ(seen[i].header("x-subject-token"), token);
        EXPECT_EQ(seen[i].header("openstack-identity-access-rules"), "1.0");
    }
    const std::string all = result.out + result.err;
    EXPECT_THAT(all, HasSubstr("DEBUG"));  // the filter let everything through
    EXPECT_THAT(all, testing::Not(HasSubstr("service-password")));
    EXPECT_THAT(all, testing::Not(HasSubstr(token)));
}

TEST(KeystoneProgram, StartsWithTheIdentityServiceDownAndRefusesABadUrl) {
    FakeIdentity fake;
    // The URL stays usable as a setting, but nothing answers there any more, so each attempt to
    // sign in fails at sending.
    fake.stop();
    {
        Program program(program_config(fake.url()));
        ASSERT_TRUE(program.process->wait_for_out("Management service listening on http://", 20000));
        ASSERT_TRUE(program.process->wait_for_out(
            "Failed to update Keystone client during reauthentication: OpenStack SDK error: Failed to send request: ", 20000));
        std::this_thread::sleep_for(1s);  // the second run follows the first at once
        program.process->send_signal(SIGINT);
        const auto result = program.process->wait(20000);
        const std::string warn = "Failed to update Keystone client during reauthentication: ";
        std::size_t n = 0;
        for (auto at = result.out.find(warn); at != std::string::npos; at = result.out.find(warn, at + 1)) ++n;
        // One failure could be the start-up attempt alone; the second shows that the controller
        // goes on trying while it serves.
        EXPECT_GE(n, 2u) << result.out;
    }
    // A "mailto:" URL parses but cannot have a path appended. Unlike an unreachable service this
    // ends the program by itself, so no signal is sent before waiting.
    Program bad(program_config("mailto:nobody@example.com"));
    const auto result = bad.process->wait(20000);
    EXPECT_NE(result.exit_status, 0);
    EXPECT_THAT(result.out + result.err, HasSubstr("OpenStack SDK error: Invalid base url in config: Can't be a base"));
}

// The search resumes one character after each hit, so overlapping hits count: "aa" occurs twice in
// "aaa". `part` must not be empty, as an empty string is found at every position.
std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Settings under which the controller starts but refuses every "/v1" request are said once at
// start-up; sound settings get neither line.
TEST(KeystoneProgram, WarnsOnceAtStartUpOfSettingsThatRefuseEveryRequest) {
    const std::string no_keystone =
        "WARN  quelm_controller: No [auth.keystone] section is configured: every /v1 request will be refused with 401 "
        "until one is\n";
    const std::string plain_http =
        "WARN  quelm_controller: auth.keystone.auth_url is http:// while auth.connection.require_https is true: the "
        "identity service is never called, so every /v1 request with a token is answered 500 (empty body) and one "
        "without 401; set auth.connection.require_https = false or use an https:// auth_url\n";
    struct Row {
        const char* name;
        std::string config;
        // Also serves as the row's identity: the code below compares this address with those of
        // the two texts to tell which warning applies.
        const std::string* expected;  // the one warning, or none
    };
    const Row rows[] = {
        {"no identity service", "", &no_keystone},
        {"http under the default require_https", program_config("http://127.0.0.1:9/v3", ""), &plain_http},
        {"HTTP under require_https = true",
         program_config("HTTP://127.0.0.1:9/v3", "[auth.connection]\nrequire_https = true\n"), &plain_http},
        {"http with require_https = false", program_config("http://127.0.0.1:9/v3"), nullptr},
        {"https under the default require_https", program_config("https://127.0.0.1:9/v3", ""), nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Program program(row.config);
        ASSERT_TRUE(program.process->wait_for_out("Management service listening on http://", 20000))
            << program.process->out() << program.process->err();
        // What the warning says of the requests holds.
        if (row.expected == &plain_http) {
            std::smatch listening;
            // Kept in a variable because the match results hold iterators into this string and
            // must not outlive it.
            const std::string out = program.process->out();
            ASSERT_TRUE(std::regex_search(out, listening, std::regex("listening on (http://127\\.0\\.0\\.1:[0-9]+)")));
            Runtime rt;
            quelm_http_client::Client client;
            const std::string nodes = listening[1].str() + "/v1/nodes";
            // The value of the token does not matter, as it cannot be checked under these
            // settings. A request without one is refused before any check is needed, hence 401 and
            // not 500.
            const auto with_token = http_send(rt, client, "GET", nodes, token_header("some-token"));
            const auto without = http_send(rt, client, "GET", nodes);
            ASSERT_TRUE(with_token && without);
            EXPECT_EQ(with_token->status, 500u);
            EXPECT_EQ(with_token->body, "");
            EXPECT_EQ(without->status, 401u);
        }
        program.process->send_signal(SIGINT);
        const auto result = program.process->wait(20000);
        // Both texts are counted for every row, so a row also fails when it logs the other warning
        // or logs its own twice.
        EXPECT_EQ(occurrences(result.out, no_keystone), row.expected == &no_keystone ? 1u : 0u) << result.out;
        EXPECT_EQ(occurrences(result.out, plain_http), row.expected == &plain_http ? 1u : 0u) << result.out;
        // Before the service says it listens, with the other start-up lines.
        if (row.expected) {
            EXPECT_LT(result.out.find(*row.expected), result.out.find("Management service listening"));
        }
    }
}

}  // namespace
}  // namespace quelm_controller::middleware
