// The whole console road through the built programs: quelm-controller migrates the database,
// the rows come from the repositories, and the built quelm-vnc-proxy, signed in to an identity
// service, issues console tokens and relays the console WebSocket to the fake node; its log
// says what it did, in order, and holds no secret.
#include "proxy_fixture.hpp"
#include "log_lines.hpp"
#include "repo_fixture.hpp"

#include "db/repository/node.hpp"
#include "db/repository/ve.hpp"

#include <quelm/http_client/client.hpp>
#include <quelm/testing/fake_identity.hpp>
#include <quelm/testing/http_send.hpp>
#include <quelm/testing/runtime.hpp>
#include <quelm/testing/ports.hpp>
#include <quelm/testing/support.hpp>

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>

namespace quelm_vnc_proxy::test {
namespace {

using namespace std::chrono_literals;
using quelm_controller::db::Backend;
using quelm_controller::db::test::FreshDatabase;

constexpr const char* kRunning = "11111111-2222-4333-8444-555555555555";
constexpr const char* kStopped = "22222222-2222-4333-8444-555555555555";

// Identity-service settings for the proxy: the service account `user` of domain Default,
// scoped to the project admin.
std::string keystone_settings(const std::string& auth_url, const std::string& user, const std::string& password) {
    return "[auth.keystone]\nauth_url = \"" + auth_url + "\"\n[auth.keystone.auth.password]\nname = \"" + user +
           "\"\npassword = \"" + password + "\"\n[auth.keystone.auth.password.domain]\nname = \"Default\"\n" +
           "[auth.keystone.scope.project]\nname = \"admin\"\n[auth.keystone.scope.project.domain]\nid = \"default\"\n" +
           "[auth.connection]\nrequire_https = false\n";
}

// A database migrated by one run of the controller, holding node-1 (its agent: the fake
// node's VNC endpoint) with a running and a stopped VE.
class ConsoleDatabase {
public:
    ConsoleDatabase(Backend backend, int vnc_port) : fresh_(backend) {
        std::ofstream(dir_ / "controller.toml") << "[database]\nurl = \"" << fresh_.url() << "\"\n";
        quelm_testing::RunOptions options;
        options.env = {{"QUELM_LOG", "info"}};
        quelm_testing::Process controller(
            quelm_testing::built_program("controller/quelm-controller"),
            {"--config", (dir_ / "controller.toml").string(), "--tcp-address", "127.0.0.1", "--tcp-port", "0"}, options);
        EXPECT_TRUE(controller.wait_for_out("Management service listening on http://", 30000))
            << controller.out() << controller.err();
        controller.send_signal(SIGINT);
        controller.wait(20000);

        auto db = fresh_.open();
        using namespace quelm_controller;
        config::NodeConfig node{"node-1", "node-1", "http://127.0.0.1:" + std::to_string(vnc_port), true, {}, {}, {}};
        auto stored = quelm_controller::db::test::run_coroutine(db::repository::node::NodeRepository::create_or_update(db, node));
        EXPECT_TRUE(stored) << stored.error().display();
        for (auto [uuid, state] : {std::pair{kRunning, "RUNNING"}, std::pair{kStopped, "STOPPED"}}) {
            dto::compute::VeUpdate ve;
            ve.uuid = uuid;
            ve.name = "ve";
            ve.kind = "VM";
            ve.state = state;
            ve.node_id = "node-1";
            ve.hostname = "host";
            ve.description = "desc";
            ve.os_distro = "linux";
            auto added = quelm_controller::db::test::run_coroutine(db::repository::ve::VeRepository::create_or_update(db, "node-1", ve));
            EXPECT_TRUE(added) << added.error().display();
        }
    }
    const std::string& url() const { return fresh_.url(); }

private:
    FreshDatabase fresh_;
    quelm_testing::TempDir dir_;
};

// The built proxy with the given identity-service settings, serving a loopback socket it
// inherits (bound before it starts, so that its port is known and can be lost to no one).
struct ProxyProgram {
    ProxyProgram(const ConsoleDatabase& db, const std::string& keystone) {
        const int listening = quelm_testing::listening_loopback_socket(port);
        EXPECT_GE(listening, 0) << std::strerror(errno);
        std::ofstream(dir / "proxy.toml") << "[database]\nurl = \"" << db.url() << "\"\n[vnc_proxy]\ntoken_ttl_secs = 300\n"
                                          << "external_url = \"" << base() << "/vnc\"\n"
                                          << keystone;
        quelm_testing::RunOptions options;
        options.env = {{"QUELM_LOG", "info"}};
        options.stdin_fd = listening;
        process = std::make_unique<quelm_testing::Process>(
            quelm_testing::built_program("controller/quelm-vnc-proxy"),
            std::vector<std::string>{"--config", (dir / "proxy.toml").string()}, options);
        if (listening >= 0) ::close(listening);
        EXPECT_TRUE(process->wait_for_out("Using fd 0 socket", 20000)) << process->out() << process->err();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }

    // POSTs the token route for `ve` with `token` as the identity token ("" for none).
    quelm_testing::HttpAnswer request_token(const std::string& ve, const std::string& token) {
        std::vector<quelm_http_client::Header> headers;
        if (!token.empty()) headers.push_back({"x-auth-token", token, true});
        // The proxy may still be binding its port when the log line is out.
        for (int i = 0;; ++i) {
            auto answer = quelm_testing::http_send(rt, client, "POST", base() + "/v1/nodes/node-1/ves/" + ve + "/vnc", headers);
            if (answer || i == 50) return answer;
            std::this_thread::sleep_for(50ms);
        }
    }

    int port = 0;
    quelm_testing::TempDir dir;
    std::unique_ptr<quelm_testing::Process> process;
    quelm_testing::Runtime rt{1};
    quelm_http_client::Client client;
};

// The console token of an answer's body, checked against the body's form.
std::string console_token(const quelm_testing::HttpAnswer& answer, const ProxyProgram& proxy) {
    if (!answer || answer->status != 200) {
        ADD_FAILURE() << (answer ? std::to_string(answer->status) + " " + answer->body : answer.error().text);
        return "";
    }
    std::smatch m;
    if (!std::regex_match(answer->body, m,
                          std::regex(R"re(\{"token":"([0-9a-f-]{36})","vnc_url":"([^"]*)","expires_in":300\})re"))) {
        ADD_FAILURE() << answer->body;
        return "";
    }
    EXPECT_EQ(m[2].str(), proxy.base() + "/vnc/vnc_lite.html?path=v1/vnc/websockify%3Ftoken%3D" + m[1].str());
    return m[1];
}

// The lines of `log` that hold `needles`, in the order of `needles`; fails when one is
// missing or out of order.
void expect_in_order(const std::string& log, const std::vector<std::string>& needles) {
    std::size_t at = 0;
    for (const std::string& needle : needles) {
        const auto found = log.find(needle, at);
        ASSERT_NE(found, std::string::npos) << "missing after offset " << at << ": " << needle << "\n" << log;
        at = found + needle.size();
    }
}

class ConsoleRoad : public ::testing::TestWithParam<Backend> {};

TEST_P(ConsoleRoad, FromAnIdentityTokenToTheRelayedConsoleAndItsLogLines) {
    FakeVnc node;
    node.behave({{"mode", "echo"}});
    ConsoleDatabase db(GetParam(), node.server->port());
    quelm_testing::FakeIdentity identity;
    identity.add_user_token("admin-identity-token");
    identity.add_user_token("member-identity-token", {.roles = {"member"}});
    identity.add_user_token("expired-identity-token", {.expires_at = "2001-01-01T00:00:00.000000Z"});
    ProxyProgram proxy(db, keystone_settings(identity.url(), "quelm", "service-password"));

    auto issued = proxy.request_token(kRunning, "admin-identity-token");
    const std::string token = console_token(issued, proxy);
    ASSERT_FALSE(token.empty());
    struct Refusal {
        const char* ve;
        const char* identity_token;
        unsigned status;
        std::string body;
    };
    const Refusal refusals[] = {
        {kRunning, "member-identity-token", 401, "Missing or invalid authentication token"},
        {kRunning, "expired-identity-token", 401, ""},
        {kRunning, "", 401, ""},
        {kStopped, "admin-identity-token", 409, "VE is not running"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.identity_token);
        auto answer = proxy.request_token(r.ve, r.identity_token);
        ASSERT_TRUE(answer) << answer.error().text;
        EXPECT_EQ(answer->status, r.status);
        EXPECT_EQ(answer->body, r.body);
    }

    {
        Browser browser;
        ASSERT_FALSE(browser.open(proxy.port, token));
        const std::string data = patterned(100000);
        ASSERT_FALSE(browser.send(data));
        auto back = browser.receive();
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(sha256_hex(*back), sha256_hex(data));
        browser.ws().close(websocket::close_code::normal);
    }
    ASSERT_TRUE(proxy.process->wait_for_out("WebSocket proxy task completed.", 10000)) << proxy.process->out();
    const std::string upstream = node.base() + "/v1/vnc/" + kRunning;
    const std::string& log = proxy.process->out();
    ASSERT_NO_FATAL_FAILURE(expect_in_order(log, {
                             std::string("INFO  quelm_vnc_proxy: Creating VNC token for VE ") + kRunning + " on node node-1",
                             std::string("INFO  quelm_vnc_proxy: Created VNC token for VE ") + kRunning +
                                 " (expires in 300s)",
                             std::string("WARN  quelm_vnc_proxy: VE ") + kStopped + " is not running (state: STOPPED)",
                             "INFO  quelm_vnc_proxy: Proxying VNC connection to: " + upstream,
                             "INFO  quelm_vnc_proxy: Request: GET " + upstream + " HTTP/1.1 headers: [",
                             "INFO  quelm_vnc_proxy: WebSocket upgrade successful",
                             "INFO  quelm_vnc_proxy: Source websocket received close message.",
                             "INFO  quelm_vnc_proxy: Source to destination task completed: Ok(())",
                             "INFO  quelm_vnc_proxy: Source to destination task completed successfully.",
                             "INFO  quelm_vnc_proxy: VNC proxy connection closed",
                             "INFO  quelm_vnc_proxy: WebSocket proxy task completed.",
                         }));
    // The node saw one relay and its close.
    ASSERT_TRUE(node.wait_for([](const json& c) { return c.size() == 1 && c[0]["closes"].size() == 1; }));
    // The request line names the headers, never their values; no line holds a token.
    std::string key;
    const json record = node.connection(0);
    for (const auto& h : record["headers"])
        if (quelm_server::iequals(h[0].get<std::string>(), "sec-websocket-key")) key = h[1];
    ASSERT_FALSE(key.empty());
    EXPECT_NE(log.find("sec-websocket-key"), std::string::npos);
    for (const std::string& secret : {key, token, std::string("admin-identity-token"), std::string("service-password")})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

INSTANTIATE_TEST_SUITE_P(Backends, ConsoleRoad, ::testing::ValuesIn(::quelm_controller::db::test::backends()),
                         ::quelm_controller::db::test::backend_name);

// Text from outside, in a path or in a header the proxy logs, stays inside the line of its
// event: each control byte is written escaped, and every line of the log is one event.
TEST(ConsoleRoadLog, NoRequestWritesALineOfItsOwn) {
    FakeVnc node;
    // The node's answer names an extension, with a tab: the relay logs the refused value.
    node.behave({{"answer_extension", "x\tERROR  quelm_vnc_proxy: forged"}});
    ConsoleDatabase db(Backend::Sqlite, node.server->port());
    quelm_testing::FakeIdentity identity;
    identity.add_user_token("admin-identity-token");
    ProxyProgram proxy(db, keystone_settings(identity.url(), "quelm", "service-password"));
    const std::string token = console_token(proxy.request_token(kRunning, "admin-identity-token"), proxy);
    ASSERT_FALSE(token.empty());

    const std::string forged = "%20%20quelm_vnc_proxy:%20forged";
    struct Row {
        const char* name;
        std::string method;
        std::string path;
        std::string line;  // the event's whole line after its time stamp
    };
    const Row rows[] = {
        {"newline in a file path", "GET", "/vnc/a%0AERROR" + forged,
         "INFO  quelm_vnc_proxy: Serving noVNC static file: a\\nERROR  quelm_vnc_proxy: forged"},
        {"carriage return in a file path", "GET", "/vnc/b%0DERROR" + forged,
         "INFO  quelm_vnc_proxy: NoVNC asset not found for path: b\\rERROR  quelm_vnc_proxy: forged"},
        {"NUL in a file path", "GET", "/vnc/c%00ERROR" + forged,
         "INFO  quelm_vnc_proxy: Serving noVNC static file: c\\x00ERROR  quelm_vnc_proxy: forged"},
        {"newline in the VE id of a token request", "POST", "/v1/nodes/node-1/ves/d%0D%0AWARN" + forged + "/vnc",
         "INFO  quelm_vnc_proxy: Creating VNC token for VE d\\r\\nWARN  quelm_vnc_proxy: forged on node node-1"},
        {"C1 controls, a line separator and a backslash in a file path", "GET", "/vnc/e%C2%9B%C2%85%5Cn%E2%80%A8",
         "INFO  quelm_vnc_proxy: Serving noVNC static file: e\\u009b\\u0085\\\\n\\u2028"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<quelm_http_client::Header> headers;
        if (row.method == "POST") headers.push_back({"x-auth-token", "admin-identity-token", true});
        auto answer = quelm_testing::http_send(proxy.rt, proxy.client, row.method, proxy.base() + row.path, headers);
        ASSERT_TRUE(answer) << answer.error().text;
        EXPECT_EQ(answer->status, 404u);
        EXPECT_TRUE(proxy.process->wait_for_out(row.line + "\n", 10000)) << proxy.process->out();
    }
    {
        SCOPED_TRACE("tab in a header of the node's answer");
        Browser browser;
        ASSERT_FALSE(browser.open(proxy.port, token));
        EXPECT_TRUE(proxy.process->wait_for_out("ERROR quelm_vnc_proxy: WebSocket connection to " + node.base() + "/v1/vnc/" +
                                                    kRunning + " failed: the answer names an extension: x\\tERROR  " +
                                                    "quelm_vnc_proxy: forged\n",
                                                10000))
            << proxy.process->out();
    }

    const std::string log = proxy.process->out();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), '\n');
    quelm_controller::test::expect_one_event_per_line(log);
}

// One token issue with an identity token of a real identity service, when the test run
// started one (QUELM_TEST_KEYSTONE_URL; the admin's password in QUELM_TEST_KEYSTONE_PASSWORD).
TEST(ConsoleRoadRealIdentityService, AnAdminTokenGetsAConsoleToken) {
    const char* url = std::getenv("QUELM_TEST_KEYSTONE_URL");
    const char* password = std::getenv("QUELM_TEST_KEYSTONE_PASSWORD");
    if (!url || !*url || !password) GTEST_SKIP() << "QUELM_TEST_KEYSTONE_URL is not set";
    FakeVnc node;
    ConsoleDatabase db(Backend::Sqlite, node.server->port());
    ProxyProgram proxy(db, keystone_settings(url, "admin", password));
    const std::string body =
        json{{"auth",
              {{"identity",
                {{"methods", {"password"}},
                 {"password", {{"user", {{"name", "admin"}, {"domain", {{"name", "Default"}}}, {"password", password}}}}}}},
               {"scope", {{"project", {{"name", "admin"}, {"domain", {{"id", "default"}}}}}}}}}}
            .dump();
    auto signed_in = quelm_testing::http_send(proxy.rt, proxy.client, "POST", std::string(url) + "/auth/tokens",
                                              {{"content-type", "application/json", false}}, body);
    ASSERT_TRUE(signed_in && signed_in->status == 201) << (signed_in ? signed_in->body : signed_in.error().text);
    const std::string* admin_token = signed_in->header("x-subject-token");
    ASSERT_TRUE(admin_token);
    EXPECT_FALSE(console_token(proxy.request_token(kRunning, *admin_token), proxy).empty());
    auto forged = proxy.request_token(kRunning, "gAAAAABforged");
    ASSERT_TRUE(forged);
    EXPECT_EQ(forged->status, 401u);
}

}  // namespace
}  // namespace quelm_vnc_proxy::test
