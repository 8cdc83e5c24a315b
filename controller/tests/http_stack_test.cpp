// The "/v1" stack around a test route table: request ids, token check, role filter,
// sensitive headers in logs, trace failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "../../server/tests/http_run_sync.hpp"
#include "middleware/auth/auth_by_role.hpp"
#include "middleware/request_id.hpp"
#include "middleware/stack.hpp"
#include "quelm/common/log.hpp"
#include "quelm/keystone/middleware.hpp"

namespace quelm_controller::middleware {
namespace {

using keystone_middleware::KeystoneError;
using keystone_middleware::api::token::RoleObject;
using keystone_middleware::api::token::TokenInfo;
using keystone_middleware::middleware::AuthTokenLayer;
using keystone_middleware::middleware::KeystoneAuth;
using keystone_middleware::middleware::TokenInvalid;
using keystone_middleware::middleware::Validation;
using quelm_server::Request;
using quelm_server::Response;
using quelm_server::testing::run_sync;
using testing::HasSubstr;
using testing::Not;

// The expiry is counted from now, so a `valid_for` of zero gives a token that has run out by the
// time it is checked.
TokenInfo token_with_roles(std::vector<std::string> roles, std::chrono::seconds valid_for = std::chrono::hours(1)) {
    TokenInfo info;
    info.expires_at = std::chrono::system_clock::now() + valid_for;
    info.user = {"u1", "user", {"d1", "Default"}};
    for (auto& r : roles) info.roles.push_back(RoleObject{std::move(r)});
    return info;
}

// Answers by the token text.
class FakeValidator : public keystone_middleware::middleware::TokenValidator {
public:
    // "admin" is matched as a prefix, so that variants such as "admin-secret-token" pass too; the
    // other names must match exactly. Text that matches none of them, the empty string included,
    // is answered as an invalid token.
    boost::asio::awaitable<Validation> validate_token(std::string token) const override {
        seen.push_back(token);
        if (token.rfind("admin", 0) == 0) co_return token_with_roles({"member", "admin"});
        if (token == "member") co_return token_with_roles({"member"});
        // Near misses of "admin" in case and trailing space, none of which the role filter may
        // accept.
        if (token == "Admin") co_return token_with_roles({"Admin", "ADMIN", "admin "});
        if (token == "no-roles") co_return token_with_roles({});
        // Holds the right role, so a refusal can come from the expiry alone.
        if (token == "expired") co_return token_with_roles({"admin"}, std::chrono::seconds(0));
        if (token == "slow") co_return KeystoneError::timeout();
        if (token == "broken") co_return KeystoneError::sdk_error("Token validation failed: boom");
        co_return TokenInvalid{};
    }
    // Mutable because validate_token is const. It records the tokens in order of arrival, which
    // lets a test see which of several headers was used.
    mutable std::vector<std::string> seen;
};

// What the "/things" GET handler found in its request. The id is kept twice, as header and as
// attachment, because the stack must supply both and they must agree.
struct Seen {
    std::string request_id_header;
    std::string request_id_attachment;
    int keystone_auth = 0;
    bool called = false;
};

// The GET handler keeps a reference to `seen`, so that object must outlive the router.
quelm_server::Router test_api(Seen& seen) {
    quelm_server::Router api;
    api.route("GET", "/things", [&seen](Request req) -> boost::asio::awaitable<Response> {
        seen.called = true;
        if (auto* h = req.headers.find("x-request-id")) seen.request_id_header = *h;
        // The attachment is a typed value on the request, apart from its headers.
        if (auto* a = req.extensions.get<request_id::RequestId>()) seen.request_id_attachment = a->value;
        seen.keystone_auth = req.extensions.contains<KeystoneAuth>() ? 1 : 0;
        co_return Response::json(200, "[]");
    });
    api.route("POST", "/things", [](Request) -> boost::asio::awaitable<Response> { co_return Response::empty(201); });
    // Sets an id of its own, to show whether the stack overwrites or doubles it.
    api.route("GET", "/own-id", [](Request) -> boost::asio::awaitable<Response> {
        Response r = Response::empty(200);
        r.headers.add("x-request-id", "from-handler");
        co_return r;
    });
    // A server error made by a handler, for the trace step to report.
    api.route("GET", "/fail", [](Request) -> boost::asio::awaitable<Response> { co_return Response::empty(503); });
    return api;
}

// The whole application for one test: the test routes, wrapped in the API stack and mounted under
// "/v1".
struct Stack {
    explicit Stack(AuthTokenLayer auth) {
        quelm_server::Router api = test_api(seen);
        // Applied to the inner router before it is nested, so the layers surround these routes and
        // not the outer router. That is why an unmatched path gets a plain 404 with no token
        // check.
        apply_api_stack(api, auth);
        app.nest("/v1", std::move(api));
    }
    // Sends one request through the application in memory and returns when the answer is complete.
    // Headers are added one by one, so a name given twice stays twice in the request, which the
    // tests of repeated headers rely on.
    Response call(std::string method, std::string target, std::vector<std::pair<std::string, std::string>> headers = {}) {
        Request req;
        req.method = std::move(method);
        req.target = std::move(target);
        req.version = "HTTP/1.1";
        for (auto& [k, v] : headers) req.headers.add(k, v);
        return run_sync(app.handle(std::move(req)));
    }
    // Declared before `app`, so it is destroyed after the router whose handler refers to it.
    Seen seen;
    quelm_server::Router app;
};

// Null when the header is absent. The tests that dereference the result at once count on the
// header being there.
const std::string* header(const Response& r, std::string_view name) { return r.headers.find(name); }

// A default AuthTokenLayer has no validator, so even the token "admin" yields no identity and the
// role filter refuses the request. PUT gives 401 rather than 405, and "/fail" 401 rather than 503,
// since neither the method check nor the handler is reached.
TEST(ApiStack, WithoutIdentityServiceEveryRequestIsRefusedByTheRoleFilter) {
    quelm_common::log::init("warn");
    Stack stack{AuthTokenLayer{}};
    testing::internal::CaptureStdout();
    for (auto [method, path] : {std::pair{"GET", "/v1/things"}, {"PUT", "/v1/things"}, {"GET", "/v1/fail"}}) {
        SCOPED_TRACE(path);
        Response r = stack.call(method, path, {{"x-auth-token", "admin"}});
        EXPECT_EQ(r.status, 401);
        EXPECT_EQ(r.body, "Missing or invalid authentication token");
        EXPECT_EQ(*header(r, "content-type"), "text/plain; charset=utf-8");
        EXPECT_EQ(header(r, "x-request-id"), nullptr);
        // The content type is the sole header, so nothing else of the stack shows in a refusal.
        EXPECT_EQ(r.headers.size(), 1u);
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("WARN  quelm_controller::middleware::auth::auth_by_role: Keystone auth info not present"));
    EXPECT_FALSE(stack.seen.called);
    // An unmatched path is 404 outside the stack.
    Response nope = stack.call("GET", "/v1/nothing-here");
    EXPECT_EQ(nope.status, 404);
    EXPECT_EQ(nope.body, "");
    EXPECT_EQ(header(nope, "x-request-id"), nullptr);
}

// Two layers refuse with 401 and are told apart by the body: the token check leaves it empty, the
// role filter sends its text. For example "expired" has the admin role but ends in the token check
// with no body, while "member" is a valid token that fails at the roles.
TEST(ApiStack, TokenCheckAndRoleFilterOutcomes) {
    quelm_common::log::init("debug");
    auto validator = std::make_shared<FakeValidator>();
    Stack stack{AuthTokenLayer{validator}};
    struct Row {
        // No value means that no header is sent. That differs from an empty string, which is sent,
        // reaches the validator and is found invalid.
        std::optional<std::string> token;
        int status;
        std::string body;
        bool request_id;  // the answer carries x-request-id
        std::string log;  // expected in the output
    };
    const std::string rejected = "Missing or invalid authentication token";
    // The first rows probe the header text itself: a byte of 0x80 or 0x01 makes it malformed,
    // while a tab is allowed, and that token passes because it begins with "admin". The later rows
    // go by the validator's answer.
    const Row rows[] = {
        {std::nullopt, 401, "", false,
         "WARN  keystone_middleware::middleware: Failed to extract token from request: Missing required header: "
         "authentication token"},
        {std::string("adm\x80in"), 401, "", false,
         "Failed to extract token from request: Invalid header format: x-auth-token"},
        {std::string("adm\x01in"), 401, "", false, "Invalid header format: x-auth-token"},
        {std::string("admin\twith tab"), 200, "[]", true, ""},
        {std::string(""), 401, "", false, "DEBUG keystone_middleware::middleware: Token is invalid"},
        {std::string("unknown"), 401, "", false, "Token is invalid"},
        {std::string("expired"), 401, "", false, "DEBUG keystone_middleware::middleware: Token has expired"},
        {std::string("slow"), 408, "", false, "Token validation failed: Timeout waiting for token validation"},
        {std::string("broken"), 500, "", false,
         "Token validation failed: OpenStack SDK error: Token validation failed: boom"},
        {std::string("member"), 401, rejected, false, "None of allowed roles is present"},
        {std::string("Admin"), 401, rejected, false, "None of allowed roles is present"},
        {std::string("no-roles"), 401, rejected, false, "None of allowed roles is present"},
        {std::string("admin"), 200, "[]", true, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.token.value_or("<none>"));
        // Cleared for each row, or `called` would still be true from an earlier row that was let
        // through.
        stack.seen = {};
        std::vector<std::pair<std::string, std::string>> headers;
        if (row.token) headers.emplace_back("x-auth-token", *row.token);
        testing::internal::CaptureStdout();
        Response r = stack.call("GET", "/v1/things", headers);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.body, row.body);
        // The id goes out with admitted requests; refusals by either layer carry none.
        EXPECT_EQ(header(r, "x-request-id") != nullptr, row.request_id);
        EXPECT_EQ(stack.seen.called, row.status == 200);
        if (row.status == 200) {
            EXPECT_EQ(stack.seen.keystone_auth, 1);
        }
        if (!row.log.empty()) {
            EXPECT_THAT(out, HasSubstr(row.log));
        }
        // These are the refusals of the token check, which have no headers at all. Those of the
        // role filter have a body and so a content type.
        if (row.body.empty() && row.status != 200) {
            EXPECT_TRUE(r.headers.empty());
        }
        // Only a 5xx answer is a failure for the trace step.
        EXPECT_EQ(out.find("response failed") != std::string::npos, row.status >= 500);
    }
    // The first of two token headers counts.
    Response two = stack.call("GET", "/v1/things", {{"x-auth-token", "admin"}, {"x-auth-token", "member"}});
    EXPECT_EQ(two.status, 200);
    // The validator was asked about the first value, so the second was not tried in its place.
    EXPECT_EQ(validator->seen.back(), "admin");

    // A wrong method passes the checks first: 405 with the request id, or 401 without a token.
    Response put = stack.call("PUT", "/v1/things", {{"x-auth-token", "admin"}, {"x-request-id", "abc"}});
    // The 405 is made inside the stack, so it takes the request id along. The allow list names
    // HEAD although just GET and POST were registered, as GET brings it in.
    EXPECT_EQ(put.status, 405);
    EXPECT_EQ(*header(put, "allow"), "GET,HEAD,POST");
    EXPECT_EQ(*header(put, "x-request-id"), "abc");
    Response put_anon = stack.call("PUT", "/v1/things", {{"x-request-id", "abc"}});
    EXPECT_EQ(put_anon.status, 401);
    EXPECT_EQ(header(put_anon, "x-request-id"), nullptr);
}

// An id sent by the client is used as it is; without one the stack makes its own. Either way the
// handler's header, its attachment and the response must show the same value.
TEST(ApiStack, RequestIdIsKeptOrMadeAndReachesHandlerAndResponse) {
    Stack stack{AuthTokenLayer{std::make_shared<FakeValidator>()}};
    Response given = stack.call("GET", "/v1/things", {{"x-auth-token", "admin"}, {"x-request-id", "abc"}});
    EXPECT_EQ(*header(given, "x-request-id"), "abc");
    EXPECT_EQ(stack.seen.request_id_header, "abc");
    EXPECT_EQ(stack.seen.request_id_attachment, "abc");

    Response two = stack.call("GET", "/v1/things",
                              {{"x-auth-token", "admin"}, {"x-request-id", "first"}, {"x-request-id", "second"}});
    // With two ids in the request, the first is taken both for the attachment and for the answer.
    EXPECT_EQ(stack.seen.request_id_attachment, "first");
    EXPECT_EQ(*header(two, "x-request-id"), "first");

    std::set<std::string> made;
    // "req-" followed by a random UUID: the 4 that opens the third group is the version, and 8, 9,
    // a or b opening the fourth is the variant. The length is 4 + 36 = 40.
    const std::regex form("req-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    for (int i = 0; i < 20; ++i) {
        Response r = stack.call("GET", "/v1/things", {{"x-auth-token", "admin"}});
        ASSERT_NE(header(r, "x-request-id"), nullptr);
        const std::string& id = *header(r, "x-request-id");
        EXPECT_EQ(id.size(), 40u);
        EXPECT_TRUE(std::regex_match(id, form)) << id;
        EXPECT_EQ(stack.seen.request_id_header, id);
        EXPECT_EQ(stack.seen.request_id_attachment, id);
        made.insert(id);
    }
    // A set drops duplicates, so a size of 20 proves that no id was made twice.
    EXPECT_EQ(made.size(), 20u);

    Response own = stack.call("GET", "/v1/own-id", {{"x-auth-token", "admin"}, {"x-request-id", "abc"}});
    // The handler's id wins over the client's "abc", and the stack does not add a second header
    // beside it.
    EXPECT_EQ(own.headers.count("x-request-id"), 1u);
    EXPECT_EQ(*header(own, "x-request-id"), "from-handler");
}

// Both requests are captured together, so the search for secrets covers the start and finish lines
// as well as the failure line. Header names in mixed case must be recognised as sensitive too.
TEST(ApiStack, TraceHidesSensitiveValuesAndLogsServerErrors) {
    quelm_common::log::init("debug");
    Stack stack{AuthTokenLayer{std::make_shared<FakeValidator>()}};
    testing::internal::CaptureStdout();
    Response r = stack.call("GET", "/v1/things",
                            {{"x-auth-token", "admin-secret-token"},
                             {"Authorization", "Bearer secret-bearer"},
                             {"Cookie", "session=secret-cookie"},
                             {"x-subject-token", "secret-subject"},
                             {"x-request-id", "visible-id"},
                             {"x-other", "plain-value"}});
    EXPECT_EQ(r.status, 200);
    Response failed = stack.call("GET", "/v1/fail", {{"x-auth-token", "admin"}, {"x-request-id", "fail-id"}});
    EXPECT_EQ(failed.status, 503);
    std::string out = testing::internal::GetCapturedStdout();
    for (const char* secret : {"admin-secret-token", "secret-bearer", "secret-cookie", "secret-subject"})
        EXPECT_THAT(out, Not(HasSubstr(secret)));
    // Ordinary headers stay readable, which shows that values are hidden by name and not
    // wholesale.
    EXPECT_THAT(out, HasSubstr("\"x-request-id\": \"visible-id\""));
    EXPECT_THAT(out, HasSubstr("\"x-other\": \"plain-value\""));
    EXPECT_THAT(out, HasSubstr("\"x-auth-token\": Sensitive"));
    EXPECT_THAT(out, HasSubstr("started processing request method=GET uri=/v1/things version=HTTP/1.1"));
    EXPECT_THAT(out, HasSubstr("finished processing request latency="));
    EXPECT_THAT(out, HasSubstr("status=200"));
    // The 503 is logged once at ERROR, with its latency.
    std::regex failure("ERROR quelm_controller::middleware::trace: response failed "
                       "classification=Status code: 503 Service Unavailable latency=[0-9]+ ms method=GET uri=/v1/fail "
                       "version=HTTP/1.1 headers=\\{[^\\n]*fail-id[^\\n]*\\}");
    EXPECT_TRUE(std::regex_search(out, failure)) << out;
    // Counts the matches by searching again from one past the last hit. The 200 answer must add
    // none, so the total for both requests is 1.
    std::size_t failures = 0;
    for (std::size_t p = out.find("response failed"); p != std::string::npos; p = out.find("response failed", p + 1))
        ++failures;
    EXPECT_EQ(failures, 1u);

    // Without debug lines the failure line still carries the request's span, secrets hidden.
    quelm_common::log::init("error");
    testing::internal::CaptureStdout();
    Response quiet = stack.call("GET", "/v1/fail", {{"x-auth-token", "admin-secret-token"}, {"x-request-id", "quiet-id"}});
    EXPECT_EQ(quiet.status, 503);
    out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, Not(HasSubstr("admin-secret-token")));
    // Shows that the start and finish lines are really off, so the headers matched below can come
    // from the failure line alone.
    EXPECT_THAT(out, Not(HasSubstr("processing request")));
    std::regex quiet_failure("ERROR quelm_controller::middleware::trace: response failed "
                             "classification=Status code: 503 Service Unavailable latency=[0-9]+ ms method=GET "
                             "uri=/v1/fail version=HTTP/1.1 headers=\\{[^\\n]*\"x-auth-token\": Sensitive[^\\n]*"
                             "quiet-id[^\\n]*\\}");
    // The pattern expects the hidden token before the request id, the order in which the headers
    // were sent.
    EXPECT_TRUE(std::regex_search(out, quiet_failure)) << out;
}

// A header value is escaped once, by the log writer: a C1 control and the same byte outside
// UTF-8 read apart, and only a quote or backslash of the value itself gets the quoting's
// backslash (doubled by the writer, as every backslash).
TEST(ApiStack, TraceEchoesHeaderValuesEscapedOnce) {
    // `value` holds the bytes sent in the header, `logged` the characters expected in the output.
    struct Case {
        const char* value;
        const char* logged;
    };
    const Case cases[] = {
        {"csi\xc2\x9b[2J", R"("x-value": "csi\u009b[2J")"},
        {"raw\x9b[2J", R"("x-value": "raw\x9b[2J")"},
        {"tab\there", R"("x-value": "tab\there")"},
        {R"(say "hi" \n)", R"("x-value": "say \\"hi\\" \\\\n")"},
        {"caf\xc3\xa9", "\"x-value\": \"caf\xc3\xa9\""},
    };
    quelm_common::log::init("debug");
    Stack stack{AuthTokenLayer{std::make_shared<FakeValidator>()}};
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        stack.call("GET", "/v1/things", {{"x-auth-token", "admin"}, {"x-value", c.value}});
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_THAT(out, HasSubstr(c.logged)) << c.value;
    }
    // The log level outlasts the test, so debug output is turned off again for those that follow.
    quelm_common::log::init("error");
}

// Compares the pointers as well as the contents: two calls must hand out the same list, not equal
// copies.
TEST(ApiStack, AllowedRolesIsOneSharedListHoldingAdmin) {
    const auto& a = auth::roles_access_filter::ALLOWED_ROLES();
    const auto& b = auth::roles_access_filter::ALLOWED_ROLES();
    EXPECT_EQ(a.get(), b.get());
    EXPECT_EQ(*a, std::vector<std::string>{"admin"});
}

}  // namespace
}  // namespace quelm_controller::middleware
