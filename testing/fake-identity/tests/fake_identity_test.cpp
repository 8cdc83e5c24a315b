// The fake identity service as a program, driven through its control port.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <regex>

#include "quelm/http_client/client.hpp"
#include "quelm/testing/http_send.hpp"
#include "quelm/testing/runtime.hpp"
#include "quelm/testing/support.hpp"

namespace quelm_testing {
namespace {

using Answer = quelm_testing::HttpAnswer;
using quelm_testing::http_send;

TEST(FakeIdentityProgram, ControlPortSetsTokensBehavioursAndShowsTheLog) {
    Process program(built_program("testing/fake-identity/quelm-fake-identity"), {"--admin-token", "admin-1"});
    ASSERT_TRUE(program.wait_for_out(" control ", 10000));
    std::smatch m;
    const std::string out = program.out();
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(listening on (\d+) control (\d+))")));
    const std::string base = "http://127.0.0.1:" + m[1].str() + "/v3/auth/tokens?nocatalog";
    const std::string control = "http://127.0.0.1:" + m[2].str();
    Runtime rt;
    quelm_http_client::Client client;

    // Names the user by id, so neither a user name nor a domain is needed.
    const std::string issue_body =
        R"({"auth":{"identity":{"methods":["password"],"password":{"user":{"id":"service-id","password":"service-password"}}}}})";
    auto issued = http_send(rt, client, "POST", base, {}, issue_body);
    ASSERT_TRUE(issued);
    ASSERT_EQ(issued->status, 201u);
    const std::string service = *issued->header("x-subject-token");
    // Asks about `subject` with the service token as the asker, so passing the service token
    // itself makes a self check.
    auto check = [&](const std::string& subject) {
        return http_send(rt, client, "GET", base, {{"x-auth-token", service, true}, {"x-subject-token", subject, true}})->status;
    };
    EXPECT_EQ(check("admin-1"), 200u);
    // Not known yet, so 404; the same check succeeds once the token is added below.
    EXPECT_EQ(check("reader-1"), 404u);
    EXPECT_EQ(http_send(rt, client, "POST", control + "/tokens", {}, R"({"token":"reader-1","roles":["reader"],"project":null})")->status,
              200u);
    EXPECT_EQ(check("reader-1"), 200u);
    EXPECT_EQ(http_send(rt, client, "POST", control + "/behaviours", {}, R"({"kind":"user_check","status":503})")->status, 200u);
    // The forced status wins over the token, which is still valid.
    EXPECT_EQ(check("reader-1"), 503u);
    EXPECT_EQ(http_send(rt, client, "POST", control + "/revoke", {}, R"({"service":true})")->status, 200u);
    // The 503 is set for user checks only, so this self check reaches the token test and fails
    // because of the revocation.
    EXPECT_EQ(check(service), 401u);
    EXPECT_EQ(http_send(rt, client, "POST", control + "/behaviours", {}, R"({"kind":"nonsense"})")->status, 400u);

    auto log = http_send(rt, client, "GET", control + "/requests");
    ASSERT_TRUE(log);
    const auto requests = nlohmann::json::parse(log->body).at("requests");
    // One issue and five checks: admin-1, reader-1 three times, then the service token. Control
    // requests are not logged.
    ASSERT_EQ(requests.size(), 6u);
    EXPECT_EQ(requests[0]["kind"], "issue");
    EXPECT_EQ(requests[0]["body"], issue_body);
    EXPECT_EQ(requests[1]["kind"], "user_check");
    // The query is recorded without its question mark.
    EXPECT_EQ(requests[1]["query"], "nocatalog");
    EXPECT_EQ(requests[5]["kind"], "self_check");

    // A held answer waits for /release.
    EXPECT_EQ(http_send(rt, client, "POST", control + "/behaviours", {}, R"({"kind":"user_check","hold":true})")->status,
              200u);
    // Runs on another thread because the call blocks until the answer is released. Setting hold
    // has replaced the forced 503.
    auto held = std::async(std::launch::async, [&] { return check("admin-1"); });
    // The pause also gives the request time to arrive; one that came after the release would stay
    // held until the next.
    EXPECT_EQ(held.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    EXPECT_EQ(http_send(rt, client, "POST", control + "/release")->status, 200u);
    EXPECT_EQ(held.get(), 401u);  // judged on arrival: the service token was revoked

    // Stop and start again on the same port.
    EXPECT_EQ(http_send(rt, client, "POST", control + "/stop")->status, 200u);
    // Nothing listens now, so there is no answer at all rather than an error status.
    EXPECT_FALSE(http_send(rt, client, "POST", base, {}, issue_body));
    EXPECT_EQ(http_send(rt, client, "POST", control + "/start")->status, 200u);
    // The account outlasts the restart, and the earlier revocation does not keep a new token from
    // being issued.
    EXPECT_EQ(http_send(rt, client, "POST", base, {}, issue_body)->status, 201u);
    program.send_signal(SIGTERM);
    // SIGTERM ends the program's sigwait, and main then returns 0 after the usual cleanup.
    EXPECT_EQ(program.wait(10000).exit_status, 0);
}

}  // namespace
}  // namespace quelm_testing
