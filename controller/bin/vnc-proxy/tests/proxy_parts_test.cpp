// The proxy's parts on their own: token expiry on a clock of the test's, URLs, the port
// variable, the error answers and the embedded client's table.
#include <gtest/gtest.h>

#include "app.hpp"
#include "error.hpp"
#include "novnc.hpp"
#include "token.hpp"
#include "token_cache.hpp"

#include "http_run_sync.hpp"

#include <algorithm>

namespace quelm_vnc_proxy {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
    Clock::time_point at = Clock::time_point(100s);
    TokenCache::Now reader() {
        return [this] { return at; };
    }
};

TEST(TokenCache, ValidStrictlyBeforeItsExpiryAndSweptFromThenOn) {
    FakeClock clock;
    TokenCache cache(clock.reader());
    const auto expiry = expiry_after(clock.at, 2);
    EXPECT_EQ(expiry, clock.at + 2s);
    cache.insert("t", TokenCacheEntry{"n", "v", "ws://n", expiry});
    cache.insert("other", TokenCacheEntry{"n", "w", "ws://n", expiry + 1s});
    TokenCache copy = cache;  // every copy shares the one map

    ASSERT_TRUE(copy.get("t"));
    EXPECT_EQ(copy.get("t")->ve_id, "v");
    EXPECT_FALSE(cache.get("T"));  // exact text only
    clock.at = expiry - 1ns;
    EXPECT_TRUE(cache.get("t"));
    cache.cleanup();
    EXPECT_EQ(cache.size(), 2u);

    clock.at = expiry;  // the instant itself is expired
    EXPECT_FALSE(cache.get("t"));
    EXPECT_EQ(cache.size(), 2u);  // a lookup never removes
    copy.cleanup();
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_TRUE(cache.get("other"));
}

TEST(TokenCache, ZeroLivesNoTimeAndTheLargestLifetimeSaturates) {
    FakeClock clock;
    TokenCache cache(clock.reader());
    cache.insert("zero", TokenCacheEntry{"n", "v", "ws://n", expiry_after(clock.at, 0)});
    EXPECT_FALSE(cache.get("zero"));
    EXPECT_EQ(expiry_after(clock.at, UINT64_MAX), Clock::time_point::max());
    EXPECT_EQ(expiry_after(Clock::time_point::max() - 1s, 5), Clock::time_point::max());
    cache.insert("forever", TokenCacheEntry{"n", "v", "ws://n", expiry_after(clock.at, UINT64_MAX)});
    clock.at = Clock::time_point::max() - 1ns;
    EXPECT_TRUE(cache.get("forever"));
    // Inserting under the same text replaces.
    cache.insert("forever", TokenCacheEntry{"n", "x", "ws://n", Clock::time_point::max()});
    EXPECT_EQ(cache.get("forever")->ve_id, "x");
}

TEST(ConsoleUrls, WebSocketBaseAndConsolePage) {
    const std::pair<const char*, const char*> bases[] = {
        {"https://node:8443", "wss://node:8443"}, {"http://node", "ws://node"},    {"node:9000", "node:9000"},
        {"HTTP://node", "HTTP://node"},           {"http://http.node/http", "ws://http.node/http"},
        {"grpc+http://n", "grpc+ws://n"},
    };
    for (auto [in, out] : bases) EXPECT_EQ(ws_base_url(in), out) << in;
    EXPECT_EQ(console_url("http://127.0.0.1:5125/vnc", "tok"),
              "http://127.0.0.1:5125/vnc/vnc_lite.html?path=v1/vnc/websockify%3Ftoken%3Dtok");
    EXPECT_EQ(console_url("https://proxy/", "t"), "https://proxy//vnc_lite.html?path=v1/vnc/websockify%3Ftoken%3Dt");
}

TEST(ProxyPort, SignedDecimalOrTheDefault) {
    const std::pair<const char*, std::int64_t> rows[] = {
        {"8080", 8080},  {"+8080", 8080}, {"", 5125},   {" 8080", 5125},     {"8080 ", 5125}, {"80a0", 5125},
        {"-", 5125},     {"+", 5125},     {"++1", 5125}, {"2147483648", 5125}, {"70000", 70000}, {"-1", -1},
        {"0", 0},        {"-2147483648", -2147483648LL},
    };
    for (auto [text, port] : rows) EXPECT_EQ(port_from_env(text), port) << '"' << text << '"';
    EXPECT_EQ(port_from_env(nullptr), 5125);
}

TEST(VncError, FixedAnswersNeverCarryTheWrappedText) {
    struct Row {
        VncError error;
        int status;
        const char* body;
        const char* display;
    };
    const Row rows[] = {
        {VncError::ve_not_found(), 404, "VE not found", "VE not found"},
        {VncError::ve_not_running(), 409, "VE is not running", "VE is not running"},
        {VncError::node_not_found(), 404, "Node not found", "Node not found"},
        {VncError::invalid_token(), 401, "Invalid or expired token", "Invalid or expired token"},
        {VncError::database("no such table: ves"), 500, "Database error", "Database error: no such table: ves"},
        {VncError::websocket("reset"), 500, "WebSocket error", "WebSocket error: reset"},
        {VncError::internal("Failed to build upgrade response"), 500, "Internal error",
         "Internal error: Failed to build upgrade response"},
        {VncError::missing_websocket_key(), 400, "Missing or invalid Sec-WebSocket-Key header",
         "Missing or invalid Sec-WebSocket-Key header"},
    };
    for (const Row& row : rows) {
        auto response = row.error.into_response();
        EXPECT_EQ(response.status, row.status);
        EXPECT_EQ(response.body, row.body);
        EXPECT_EQ(*response.headers.find("content-type"), "text/plain; charset=utf-8");
        EXPECT_EQ(row.error.display(), row.display);
    }
}

TEST(NoVncAssets, TableInByteOrderAndLookups) {
    auto files = NoVncAssets::files();
    ASSERT_GT(files.size(), 100u);
    EXPECT_TRUE(std::is_sorted(files.begin(), files.end(),
                               [](const NoVncAsset& a, const NoVncAsset& b) { return a.path < b.path; }));
    for (const NoVncAsset& f : files) EXPECT_TRUE(NoVncAssets::get(f.path)) << f.path;
    EXPECT_EQ(NoVncAssets::get("app\\ui.js")->path, "app/ui.js");
    EXPECT_FALSE(NoVncAssets::get("VNC.HTML"));
    EXPECT_FALSE(NoVncAssets::get("/vnc.html"));
}

TEST(NoVncAssets, ContentTypesByExtension) {
    const std::pair<const char*, const char*> rows[] = {
        {"vnc.html", "text/html"},          {"core/rfb.js", "text/javascript"},  {"a/b.CSS", "text/css"},
        {"x.svg", "image/svg+xml"},         {"x.png", "image/png"},              {"x.json", "application/json"},
        {"x.mp3", "audio/mpeg"},            {"x.oga", "audio/ogg"},              {"x.ttf", "font/ttf"},
        {"x.woff", "application/font-woff"}, {"README.md", "text/markdown"},     {"x.txt", "text/plain"},
        {"x.map", "text/plain"},            {"x.yml", "text/x-yaml"},            {"x.sh", "application/x-sh"},
        {"x.pl", "application/x-perl"},     {"x.pot", "application/vnd.ms-powerpoint"},
        {"x.po", "application/octet-stream"}, {"Makefile", "application/octet-stream"},
        {".github", "application/octet-stream"}, {"dir.d/file", "application/octet-stream"},
        {"html", "application/octet-stream"}, {"x.\xff", "application/octet-stream"},
    };
    for (auto [path, type] : rows) EXPECT_EQ(novnc_content_type(path), type) << path;
}

TEST(NoVncStatic, NormalisedExactThenFirstSuffixMatch) {
    using quelm_server::testing::run_sync;
    struct Row {
        const char* given;
        int status;
        const char* key;  // the file served
        const char* type;
    };
    const Row rows[] = {
        {"", 200, "vnc.html", "text/html"},
        {"/", 200, "vnc.html", "text/html"},
        {"vnc.html", 200, "vnc.html", "text/html"},
        {"/core/rfb.js", 200, "core/rfb.js", "text/javascript"},
        {"rfb.js", 200, "core/rfb.js", "text/javascript"},
        {"ui.js", 200, "app/ui.js", "text/javascript"},
        {"images/icons/novnc-16x16.png", 200, "app/images/icons/novnc-16x16.png", "image/png"},
        {"lite.html", 200, "vnc_lite.html", "text/html"},
        {"html", 200, "vnc.html", "application/octet-stream"},
        {"app\\ui.js", 200, "app/ui.js", "text/javascript"},
        {"VNC.HTML", 404, nullptr, nullptr},
        {"favicon.ico", 404, nullptr, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.given);
        auto response = run_sync(serve_novnc_static(row.given));
        EXPECT_EQ(response.status, row.status);
        if (row.key) {
            EXPECT_EQ(response.body, NoVncAssets::get(row.key)->data);
            EXPECT_EQ(*response.headers.find("content-type"), row.type);
            EXPECT_EQ(response.headers.size(), 1u);
        } else {
            std::string p = row.given;
            EXPECT_EQ(response.body, "File not found: " + p);
        }
    }
}

}  // namespace
}  // namespace quelm_vnc_proxy
