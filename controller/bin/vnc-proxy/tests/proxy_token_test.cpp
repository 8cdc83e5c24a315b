// The console token route on both database backends, behind the identity layer and the
// admin-role filter.
#include "proxy_fixture.hpp"
#include "repo_fixture.hpp"

#include "db/repository/node.hpp"
#include "db/repository/ve.hpp"

#include <regex>

namespace quelm_vnc_proxy::test {
namespace {

using quelm_controller::db::test::RepoTest;
using quelm_server::testing::Client;
using quelm_server::testing::get_request;

// Checks the token route by its answer and by what it leaves in the proxy's token cache. SetUp
// stores one node and four VEs that differ in state or in whether their node exists. The tests
// then post with different tokens through post() and compare status, body and cache size. The rows
// must be stored before a proxy is asked, because the route decides from them.
class ConsoleTokens : public RepoTest {
protected:
    void SetUp() override {
        RepoTest::SetUp();
        // A fatal failure in the base SetUp returns from that function alone, so it has to be
        // checked here before the database is used.
        if (HasFatalFailure()) return;
        using namespace quelm_controller;
        // The helpers assert inside their own bodies, and such a failure would not stop SetUp
        // without this wrapper.
        ASSERT_NO_FATAL_FAILURE(add_node("node-1", "https://agent-1:9443"));
        ASSERT_NO_FATAL_FAILURE(add_ve("node-1", "11111111-2222-4333-8444-555555555555", "RUNNING"));
        ASSERT_NO_FATAL_FAILURE(add_ve("node-1", "22222222-2222-4333-8444-555555555555", "STOPPED"));
        // The lower-case state is deliberate: the route answers 409 for it, so the state is
        // compared with its case.
        ASSERT_NO_FATAL_FAILURE(add_ve("node-1", "33333333-2222-4333-8444-555555555555", "running"));
        // No node row is stored for node-gone. This VE is therefore found while its node is not,
        // which leads to "Node not found".
        ASSERT_NO_FATAL_FAILURE(add_ve("node-gone", "44444444-2222-4333-8444-555555555555", "RUNNING"));
    }

    void add_node(std::string id, std::string url) {
        quelm_controller::config::NodeConfig node{id, id, url, true, {}, {}, {}};
        auto stored = run(quelm_controller::db::repository::node::NodeRepository::create_or_update(db(), node));
        ASSERT_TRUE(stored) << stored.error().display();
    }

    void add_ve(std::string node, std::string uuid, std::string state) {
        quelm_controller::dto::compute::VeUpdate ve;
        ve.uuid = uuid;
        ve.name = "ve";
        ve.kind = "VM";
        ve.state = state;
        ve.node_id = node;
        ve.hostname = "host";
        ve.description = "desc";
        ve.os_distro = "linux";
        auto stored = run(quelm_controller::db::repository::ve::VeRepository::create_or_update(db(), node, ve));
        ASSERT_TRUE(stored) << stored.error().display();
    }

    struct Answer {
        int status;
        std::string body;
        std::string type;
    };
    Answer post(ProxyUnderTest& proxy, const std::string& path, const std::string& token) {
        Client c(proxy.port());
        // An empty token leaves the header out altogether, which differs from sending it with an
        // empty value.
        c.send(get_request(path, token.empty() ? "" : "x-auth-token: " + token + "\r\n", "POST"));
        auto res = c.read();
        // Status 0 is no HTTP status, so a missing answer fails every comparison the tests make.
        if (!res) return {0, {}, {}};
        return {static_cast<int>(res->result_int()), res->body(), std::string((*res)["content-type"])};
    }
};

TEST_P(ConsoleTokens, AdminsGetATokenForARunningVeOfItsNode) {
    ProxyUnderTest proxy(db(), 300);
    const std::string path = "/v1/nodes/node-1/ves/11111111-2222-4333-8444-555555555555/vnc";
    Answer a = post(proxy, path, "admin-token");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.type, "application/json");
    std::smatch m;
    // The whole body must match, so the order of the fields is fixed too. The 4 and the [89ab] are
    // the version and variant digits of a random UUID, and 300 is the lifetime given to the proxy
    // above.
    ASSERT_TRUE(std::regex_match(
        a.body, m,
        std::regex(R"re(\{"token":"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})","vnc_url":"([^"]*)","expires_in":300\})re")))
        << a.body;
    const std::string token = m[1];
    // The ? and = before the token are escaped as %3F and %3D, so the token stays inside the
    // page's path parameter and does not become a parameter of the page itself.
    EXPECT_EQ(m[2].str(), "http://127.0.0.1/vnc/vnc_lite.html?path=v1/vnc/websockify%3Ftoken%3D" + token);
    auto entry = proxy.state->token_cache.get(token);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->node_id, "node-1");
    EXPECT_EQ(entry->ve_id, "11111111-2222-4333-8444-555555555555");
    // The node was stored with an https address, and the cache entry holds the same host and port
    // under wss.
    EXPECT_EQ(entry->ws_base_url, "wss://agent-1:9443");
    Answer again = post(proxy, path, "admin-token");
    ASSERT_EQ(again.status, 200);
    // A second request must give a new token and leave the first in place, so the cache then holds
    // two entries.
    EXPECT_EQ(again.body.find(token), std::string::npos);
    EXPECT_EQ(proxy.state->token_cache.size(), 2u);
}

TEST_P(ConsoleTokens, RefusalsStoreNothing) {
    ProxyUnderTest proxy(db(), 300);
    struct Row {
        std::string path;
        std::string token;
        int status;
        std::string body;
    };
    // A member's token is refused with a text, but a missing or forged one with an empty body. An
    // id that is no UUID is treated like an unknown VE. The node-2 row names a VE that exists
    // under node-1, so the node in the path has to match as well.
    const Row rows[] = {
        {"/v1/nodes/node-1/ves/11111111-2222-4333-8444-555555555555/vnc", "member-token", 401,
         "Missing or invalid authentication token"},
        {"/v1/nodes/node-1/ves/11111111-2222-4333-8444-555555555555/vnc", "", 401, ""},
        {"/v1/nodes/node-1/ves/11111111-2222-4333-8444-555555555555/vnc", "forged", 401, ""},
        {"/v1/nodes/node-1/ves/99999999-2222-4333-8444-555555555555/vnc", "admin-token", 404, "VE not found"},
        {"/v1/nodes/node-1/ves/not-a-uuid/vnc", "admin-token", 404, "VE not found"},
        {"/v1/nodes/node-2/ves/11111111-2222-4333-8444-555555555555/vnc", "admin-token", 404, "VE not found"},
        {"/v1/nodes/node-1/ves/22222222-2222-4333-8444-555555555555/vnc", "admin-token", 409, "VE is not running"},
        {"/v1/nodes/node-1/ves/33333333-2222-4333-8444-555555555555/vnc", "admin-token", 409, "VE is not running"},
        {"/v1/nodes/node-gone/ves/44444444-2222-4333-8444-555555555555/vnc", "admin-token", 404, "Node not found"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path + " " + row.token);
        Answer a = post(proxy, row.path, row.token);
        EXPECT_EQ(a.status, row.status);
        EXPECT_EQ(a.body, row.body);
    }
    // Checked after all the rows, so a token stored by any one of the refusals would show here.
    EXPECT_EQ(proxy.state->token_cache.size(), 0u);

    // Without identity-service settings the route refuses everyone, admins included.
    ProxyUnderTest closed(db(), 300, false);
    Answer a = post(closed, "/v1/nodes/node-1/ves/11111111-2222-4333-8444-555555555555/vnc", "admin-token");
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.body, "");
    EXPECT_EQ(closed.state->token_cache.size(), 0u);
}

QUELM_REPO_TEST_SUITE(ConsoleTokens);

// The method is routed before the identity check: whatever the token, and with or without
// identity-service settings, only POST reaches the layer.
TEST(ConsoleTokenRoute, OtherMethodsAnswer405WhateverTheToken) {
    for (bool with_auth : {true, false}) {
        ProxyUnderTest proxy(memory_database(), 300, with_auth);
        for (const char* method : {"GET", "HEAD", "PUT", "DELETE", "PATCH"}) {
            for (const char* token : {"", "admin-token", "member-token", "forged"}) {
                SCOPED_TRACE(std::string(with_auth ? "identity layer " : "no identity settings ") + method + " " + token);
                Client c(proxy.port());
                // The star looks at the first character, so the empty string means that no header
                // is sent.
                const std::string extra = *token ? std::string("x-auth-token: ") + token + "\r\n" : std::string();
                // This database has no tables, so a 405 also shows that the answer comes before
                // any lookup.
                c.send(get_request("/v1/nodes/node-1/ves/ve-1/vnc", extra, method));
                auto res = c.read(std::string_view(method) == "HEAD");
                ASSERT_TRUE(res);
                EXPECT_EQ(res->result_int(), 405);
                EXPECT_EQ((*res)["allow"], "POST");
                EXPECT_EQ(res->body(), "");
            }
        }
        // POST still meets the layer.
        Client c(proxy.port());
        c.send(get_request("/v1/nodes/node-1/ves/ve-1/vnc", "", "POST"));
        auto res = c.read();
        ASSERT_TRUE(res);
        // With no token the answer is 401 in both setups, with the identity settings and without
        // them.
        EXPECT_EQ(res->result_int(), 401);
    }
}

TEST(ConsoleTokensDatabase, FailuresAnswerTheFixedText) {
    // An unmigrated database has no tables.
    ProxyUnderTest proxy(memory_database());
    Client c(proxy.port());
    // The admin token passes the identity check, so the request gets as far as the query that
    // fails.
    c.send(get_request("/v1/nodes/n/ves/v/vnc", "x-auth-token: admin-token\r\n", "POST"));
    auto res = c.read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 500);
    // The exact match makes sure that no detail of the database error reaches the caller.
    EXPECT_EQ(res->body(), "Database error");
}

}  // namespace
}  // namespace quelm_vnc_proxy::test
