// The console in a real browser: headless Chromium opens the console URL, loads the built-in
// client through the proxy and shows the fake node's screen; and every built-in file is
// served byte for byte.
#include "proxy_fixture.hpp"

#include "novnc.hpp"
#include "token.hpp"

#include <quelm/testing/support.hpp>

#include <filesystem>

namespace quelm_vnc_proxy::test {
namespace {

using quelm_server::testing::Client;
using quelm_server::testing::get_request;

bool browser_available() {
    return std::filesystem::exists("/usr/bin/chromium") && std::filesystem::exists("/usr/bin/node") &&
           std::filesystem::exists(std::filesystem::path(QUELM_SOURCE_DIR) / "web/node_modules/playwright-core");
}

TEST(ConsoleInBrowser, ShowsTheNodesScreenAndItsClose) {
    ASSERT_TRUE(browser_available()) << "scripts/setup installs chromium, node and web/node_modules";
    FakeVnc node;
    node.behave({{"mode", "rfb"}, {"name", "quelm-e2e"}, {"color", {0, 200, 100}}, {"close_code", 1000},
                 {"close_after_ms", 6000}});
    ProxyUnderTest proxy(memory_database());
    const std::string url =
        console_url("http://127.0.0.1:" + std::to_string(proxy.port()) + "/vnc", proxy.token_for(node.base()));
    std::filesystem::path script = std::filesystem::path(QUELM_SOURCE_DIR) / "web/tests/console.mjs";
    quelm_testing::RunOptions options;
    options.timeout_ms = 60000;
    options.cwd = std::filesystem::path(QUELM_SOURCE_DIR) / "web";
    auto r = quelm_testing::run_program("/usr/bin/node", {script.string(), url, "15000"}, options);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    json seen = json::parse(r.out);
    ASSERT_FALSE(seen.contains("failure")) << seen.dump(2);
    EXPECT_EQ(seen["status"], "Connected to quelm-e2e");
    // Every file the page asked for came; the browser's own favicon request at the root
    // (no route serves it) is the one console line allowed.
    int scripts = 0;
    for (const auto& response : seen["responses"]) {
        const std::string target = response["url"];
        if (target.ends_with("/favicon.ico")) continue;
        EXPECT_EQ(response["status"], 200) << response.dump();
        scripts += target.ends_with(".js");
    }
    EXPECT_LE(seen["errors"].size(), 1u) << seen.dump(2);
    for (const auto& error : seen["errors"])
        EXPECT_EQ(error, "Failed to load resource: the server responded with a status of 404 (Not Found)");
    EXPECT_GT(scripts, 10);
    EXPECT_EQ(seen["pixel"], json::array({0, 200, 100, 255}));
    EXPECT_EQ(seen["closedStatus"], "Disconnected");
    json record = node.connection(0);
    for (const char* message : {"SetPixelFormat", "SetEncodings", "FramebufferUpdateRequest"})
        EXPECT_NE(std::find(record["rfb"].begin(), record["rfb"].end(), message), record["rfb"].end()) << message;
}

TEST(ConsoleInBrowser, EveryBuiltInFileIsServedAsItIs) {
    ProxyUnderTest proxy(memory_database());
    Client c(proxy.port());
    for (const NoVncAsset& file : NoVncAssets::files()) {
        c.send(get_request("/vnc/" + std::string(file.path)));
        auto res = c.read();
        ASSERT_TRUE(res) << file.path;
        EXPECT_EQ(res->result_int(), 200) << file.path;
        EXPECT_EQ(res->body(), file.data) << file.path;
        EXPECT_EQ((*res)["content-type"], novnc_content_type(file.path)) << file.path;
    }
}

}  // namespace
}  // namespace quelm_vnc_proxy::test
