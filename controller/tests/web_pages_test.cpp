// The documentation page and the dashboard in headless Chromium, against a server with the
// real router, stack and pages, and a test API route behind the stack.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>

#include "../../server/tests/http_test_server.hpp"
#include "api/openapi.hpp"
#include "http/app.hpp"
#include "http/dashboard.hpp"
#include "middleware/stack.hpp"
#include "quelm/testing/support.hpp"

namespace {

using keystone_middleware::middleware::AuthTokenLayer;
using quelm_server::Request;
using quelm_server::Response;
using testing::HasSubstr;

// Stands in for the identity service: it compares the token with one fixed string and answers
// without any network call. An accepted token carries the role "admin" and an expiry counted from
// the moment of the check, so it is an hour from expiring however late in the run the page sends
// it.
class OneTokenValidator : public keystone_middleware::middleware::TokenValidator {
public:
    boost::asio::awaitable<keystone_middleware::middleware::Validation> validate_token(std::string token) const override {
        if (token != "admin-token") co_return keystone_middleware::middleware::TokenInvalid{};
        keystone_middleware::api::token::TokenInfo info;
        info.expires_at = std::chrono::system_clock::now() + std::chrono::hours(1);
        info.roles.push_back({"admin"});
        co_return info;
    }
};

// Builds the server's routes in two layers. The API routes get the middleware stack, with `auth`
// deciding who may call them, and are then nested under /v1, so "/nodes" is reached as
// "/v1/nodes". The dashboard and the documentation are added to the outer router, outside that
// stack, so a browser can open them before it has a token.
quelm_server::Router pages_with_api(const AuthTokenLayer& auth) {
    quelm_server::Router api;
    api.route("GET", "/nodes", [](Request) -> boost::asio::awaitable<Response> {
        // The node's name is markup that would set window.__injected if the page inserted it as
        // HTML. The zero in last_seen is what the table is expected to show as "Never".
        co_return Response::json(200, R"({"nodes":[{"id":"n1","name":"<img src=x onerror=window.__injected=true>",
            "url":"http://10.0.0.1:50051","connection_state":"CONNECTED","last_seen":0,"reconnect_attempts":2,
            "enabled":true}],"total_count":1,"connected_count":1})");
    });
    // The sizes are chosen to fall on both sides of one GB: 21474836480 is 20 * 1024^3 and must
    // read "20 GB", while 536870912 is 512 * 1024^2 and must read "512 MB". The enabled and
    // connected flags differ between devices so that a swapped pair would show in the status
    // column.
    api.route("GET", "/nodes/n1/ves", [](Request) -> boost::asio::awaitable<Response> {
        // Its devices as the VE record holds them (sizes in bytes).
        co_return Response::json(200, R"({"ves":[{"uuid":"u1","name":"web-1","state":"RUNNING","kind":"VM","is_template":false,
            "disks":[{"index":0,"serial":"","path":"/var/lib/ve/web-1.img","size":21474836480,"connected":true,"enabled":true,
                      "passthrough":false,"bus":"VIRTIO","position":0},
                     {"index":1,"serial":"","path":"/var/lib/ve/swap.img","size":536870912,"connected":false,"enabled":true,
                      "passthrough":false,"bus":"SATA","position":1}],
            "cdroms":[{"index":0,"path":"/iso/debian.iso","connected":true,"enabled":false,"passthrough":false}],
            "ifaces":[{"index":0,"mode":3,"iface":"eth0","network":"net-1","mac":"52:54:00:12:34:01","ips":["10.0.0.11"],
                       "nameservers":[],"searchdomains":[],"gateway":"","dhcp_v4":false,"dhcp_v6":false,"mac_filter":false,
                       "ip_filter":false,"promiscuous":false,"connected":true,"enabled":true}]}]})");
    });
    api.route("GET", "/nodes/n1/vns", [](Request) -> boost::asio::awaitable<Response> {
        co_return Response::json(200, R"({"vns":[{"name":"net-1","enabled":true,"iface":"br0"}]})");
    });
    // This has to come before the nest() call below, which moves `api` away.
    quelm_controller::middleware::apply_api_stack(api, auth);
    quelm_server::Router app;
    app.route("GET", "/dashboard", &quelm_controller::http::dashboard::dashboard_handler);
    app.nest("/v1", std::move(api));
    app.merge(quelm_controller::api::create_swagger_ui_router(quelm_controller::api::create_openapi_router(nullptr).document));
    return app;
}

// Runs the browser script under Node as a separate process, with the server's address and the
// token as its arguments, and returns the JSON it prints on standard output. The tests make no
// browser calls of their own: they only compare members of this one report, collected before the
// function returns.
nlohmann::json run_pages(int port, const std::string& token) {
    std::filesystem::path script = std::filesystem::path(QUELM_SOURCE_DIR) / "web/tests/pages.mjs";
    quelm_testing::RunOptions options;
    options.timeout_ms = 90000;
    options.cwd = std::filesystem::path(QUELM_SOURCE_DIR) / "web";
    auto r = quelm_testing::run_program("/usr/bin/node", {script.string(), "http://127.0.0.1:" + std::to_string(port), token},
                                        options);
    // With exceptions turned off, output that is not JSON gives a discarded value, and the check
    // below can then print what the script wrote to both streams.
    auto json = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_FALSE(json.is_discarded()) << r.out << r.err;
    return json;
}

// The tests assert on this instead of skipping, so a machine without the browser, Node or the
// Playwright package fails them with the set-up hint.
bool browser_available() {
    return std::filesystem::exists("/usr/bin/chromium") && std::filesystem::exists("/usr/bin/node") &&
           std::filesystem::exists(std::filesystem::path(QUELM_SOURCE_DIR) / "web/node_modules/playwright-core");
}

TEST(WebPages, DocsRenderTheDocumentAndDashboardShowsTokenFieldAnd401Hint) {
    ASSERT_TRUE(browser_available()) << "scripts/setup installs chromium, node and web/node_modules";
    // Without identity-service settings: every API call is refused with 401.
    quelm_server::testing::TestServer server(pages_with_api(AuthTokenLayer{}));
    auto seen = run_pages(server.port(), "");
    // Stops before the members below are read and prints the whole report when it has a "failure"
    // member.
    ASSERT_FALSE(seen.contains("failure")) << seen.dump();
    EXPECT_THAT(seen["docsTitle"].get<std::string>(), HasSubstr("QUELM API"));
    EXPECT_EQ(seen["docsErrors"], nlohmann::json::array()) << seen.dump();
    EXPECT_EQ(seen["tokenField"], true);
    EXPECT_EQ(seen["hintShown"], true);
    EXPECT_EQ(seen["message"], "❌ Failed to load nodes: HTTP 401: Unauthorized");
    EXPECT_EQ(seen["nodesContent"], "Failed to load data");
}

// The page opens without a token (its first load fails with 401); with the token pasted,
// "Load VEs", "Load VNs" and "Load Nodes" each show their tab and list, and the first of them
// takes the failed load's message away.
TEST(WebPages, DashboardSendsTheTokenAndShowsAnswersAsText) {
    ASSERT_TRUE(browser_available()) << "scripts/setup installs chromium, node and web/node_modules";
    // The validator is shared with the layer, which goes into the API's stack; the token given to
    // run_pages must equal the one it accepts.
    quelm_server::testing::TestServer server(pages_with_api(AuthTokenLayer{std::make_shared<OneTokenValidator>()}));
    auto seen = run_pages(server.port(), "admin-token");
    ASSERT_FALSE(seen.contains("failure")) << seen.dump();
    EXPECT_EQ(seen["hintShown"], true);
    EXPECT_EQ(seen["message"], "❌ Failed to load nodes: HTTP 401: Unauthorized");
    EXPECT_EQ(seen["hintAfterTyping"], false);
    // The pasted token is tried at once (the page's clock stands still: no periodic check).
    EXPECT_EQ(seen["afterTyping"]["message"], "") << seen["afterTyping"].dump();
    EXPECT_THAT(seen["afterTyping"]["nodes"].get<std::string>(), HasSubstr("n1"));
    // A failed create shows its error inside the open dialog, not behind it.
    EXPECT_EQ(seen["createError"]["dialog"], "❌ Failed to create VE: Please select a target node") << seen["createError"].dump();
    EXPECT_EQ(seen["createError"]["page"], "");
    EXPECT_EQ(seen["createError"]["visible"], true);
    EXPECT_EQ(seen["storedToken"], "admin-token");
    // The map is walked in key order (nodes, ves, vns), not in the order the buttons were pressed.
    // That does no harm, because each load was recorded under its own tab name.
    for (const auto& [tab, row] : std::map<std::string, std::string>{{"ves", "web-1"}, {"vns", "net-1"}, {"nodes", "n1"}}) {
        const nlohmann::json& load = seen["loads"][tab];
        EXPECT_EQ(load["tab"], tab) << load.dump();
        EXPECT_EQ(load["pane"], "pane-" + tab) << load.dump();
        EXPECT_EQ(load["message"], "") << load.dump();
        EXPECT_THAT(load["table"].get<std::string>(), HasSubstr(row));
    }
    // The details show the record's own members: sizes in GB or MB, the interface's name.
    const nlohmann::json details = {
        {{"Index", "Size", "Path", "Bus", "Status"},
         {"0", "20 GB", "/var/lib/ve/web-1.img", "VIRTIO", "✅ Enabled | 🔗 Connected"},
         {"1", "512 MB", "/var/lib/ve/swap.img", "SATA", "✅ Enabled | 🔌 Disconnected"}},
        {{"Interface", "Network", "MAC Address", "Mode", "Status", "IP Addresses"},
         {"eth0", "net-1", "52:54:00:12:34:01", "Bridged", "✅ Enabled | 🔗 Connected", "10.0.0.11"}},
        {{"Index", "Path", "Status"}, {"0", "/iso/debian.iso", "❌ Disabled | 🔗 Connected"}},
    };
    // Every row above has at least three cells, which keeps the braces a JSON array: nlohmann
    // turns a list made up only of two-element lists that start with a string into an object. The
    // interface's mode 3 is expected as "Bridged", and the CD-ROM's false `enabled` as "Disabled".
    EXPECT_EQ(seen["details"], details) << seen["details"].dump();
    EXPECT_EQ(seen["totalNodes"], "1");
    std::string table = seen["loads"]["nodes"]["table"];
    // Finding the tag's characters in the table shows the name was displayed as text; the
    // `injected` check further down shows its onerror handler did not run.
    EXPECT_THAT(table, HasSubstr("<img src=x onerror=window.__injected=true>"));
    EXPECT_THAT(table, HasSubstr("CONNECTED"));
    EXPECT_THAT(table, HasSubstr("Never"));
    EXPECT_THAT(table, HasSubstr("✅ Yes"));
    EXPECT_EQ(seen["injected"], false);
}

}  // namespace
