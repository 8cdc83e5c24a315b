// The console WebSocket through the proxy to the fake node's VNC endpoint: the handshake
// answers, byte-exact relaying both ways, failures of the node, closes and back-pressure.
#include "proxy_fixture.hpp"

#include "tls.hpp"

#include "app/node/node_fixture.hpp"

#include <quelm/testing/pki.hpp>
#include <quelm/testing/ports.hpp>
#include <quelm/testing/support.hpp>

#include <boost/asio/read_until.hpp>

#include <fstream>
#include <mutex>

#include <thread>

namespace quelm_vnc_proxy::test {
namespace {

using namespace std::chrono_literals;
using quelm_server::testing::Client;
using quelm_server::testing::get_request;
using quelm_controller::app::node::test::LogCapture;

// These tests play both ends of a console relay: a browser or raw HTTP client in front of the
// proxy, and a fake node behind it that records what arrives. A test sets the node's behaviour
// first, then gets a token that holds the node's base address and VE id, and opens the console
// route with that token. The proxy answers 101 without waiting for the node, so trouble at the
// node shows up later, as a failed read or a log line. The constant leaves out Sec-WebSocket-Key,
// so a request must append its own or go without.
const char* kKeyHeaders = "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n";

TEST(ConsoleHandshake, AnswersBeforeTheNodeIsContacted) {
    ProxyUnderTest proxy(memory_database());
    // The token points at loopback port 1, where this test starts no node, so the 101 answers
    // further down cannot come from a node's reply.
    const std::string token = proxy.token_for("ws://127.0.0.1:1");
    // A lifetime of 0 makes the token expired from the start. It must get the same status and text
    // as a token that never existed, so a caller cannot tell the two apart.
    const std::string expired = proxy.token_for("ws://127.0.0.1:1", "ve-1", 0);
    struct Row {
        std::string target;
        std::string headers;
        int status;
        std::string body;
        // The method comes last and has a default, so the rows that use GET can leave it out.
        std::string method = "GET";
    };
    const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    // Two rows fail on the key: one sends none, the other sends the bytes C3 A9, which lie outside
    // ASCII. The last two rows carry a valid token and key, so their 405 can come from the method
    // alone.
    const Row rows[] = {
        {"/v1/vnc/websockify", kKeyHeaders + key, 400, "Failed to deserialize query string: missing field `token`"},
        {"/v1/vnc/websockify?token=a&token=b", kKeyHeaders + key, 400,
         "Failed to deserialize query string: duplicate field `token`"},
        {"/v1/vnc/websockify?token=nope", kKeyHeaders + key, 401, "Invalid or expired token"},
        {"/v1/vnc/websockify?token=" + expired, kKeyHeaders + key, 401, "Invalid or expired token"},
        {"/v1/vnc/websockify?token=" + token, kKeyHeaders, 400, "Missing or invalid Sec-WebSocket-Key header"},
        {"/v1/vnc/websockify?token=" + token, std::string(kKeyHeaders) + "Sec-WebSocket-Key: caf\xc3\xa9\r\n", 400,
         "Missing or invalid Sec-WebSocket-Key header"},
        {"/v1/vnc/websockify?token=" + token, kKeyHeaders + key, 405, "", "HEAD"},
        {"/v1/vnc/websockify?token=" + token, kKeyHeaders + key, 405, "", "POST"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.target + " " + row.method);
        Client c(proxy.port());
        c.send(get_request(row.target, row.headers, row.method));
        // A HEAD answer has no body whatever its headers say, so the reader is told not to expect
        // one.
        auto res = c.read(row.method == "HEAD");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->result_int(), row.status);
        EXPECT_EQ(res->body(), row.body);
    }

    // The RFC 6455 sample key, any length of visible ASCII, and the first subprotocol.
    for (std::string k : {std::string("dGhlIHNhbXBsZSBub25jZQ=="), std::string("x"), std::string(300, 'k')}) {
        // Each key needs a new connection, because a 101 turns the old one into a WebSocket.
        Client c(proxy.port());
        c.send(get_request("/v1/vnc/websockify?token=" + token,
                           kKeyHeaders + ("Sec-WebSocket-Key: " + k + "\r\nSec-WebSocket-Protocol: binary, base64\r\n")));
        // After a 101 the connection carries WebSocket frames, so the answer is read as one
        // without a body.
        auto res = c.read(true);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->result_int(), 101);
        std::vector<std::string> names;
        for (const auto& field : *res) names.emplace_back(field.name_string());
        // This must be fatal: the comparison below takes begin() + 4, which would run past the end
        // of a shorter list. Fields after the fourth are not checked.
        ASSERT_GE(names.size(), 4u);
        EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 4),
                  (std::vector<std::string>{"upgrade", "connection", "sec-websocket-accept", "sec-websocket-protocol"}));
        EXPECT_EQ((*res)["upgrade"], "websocket");
        EXPECT_EQ((*res)["connection"], "upgrade");
        EXPECT_EQ((*res)["sec-websocket-protocol"], "binary");
        EXPECT_EQ((*res)["sec-websocket-accept"], quelm_server::websocket::accept_key(k));
        // Of the three keys, with lengths 24, 1 and 300, this picks the RFC sample. Its known
        // answer is written out because the check above uses accept_key itself and would not
        // notice a mistake in that function.
        if (k.size() == 24) {
            EXPECT_EQ((*res)["sec-websocket-accept"], "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
        }
        EXPECT_EQ(res->find("sec-websocket-extensions"), res->end());
    }
}

TEST(ConsoleRelay, ByteExactBothWaysWithTheBrowsersHeaders) {
    FakeVnc node;
    node.behave({{"mode", "echo"}});
    ProxyUnderTest proxy(memory_database());
    const std::string token = proxy.token_for(node.base(), "ve-42");
    Browser browser;
    // The node's target is checked below as /v1/vnc/ve-42, so the VE id in the token decides the
    // path and "another-segment" must not reach it.
    auto ec = browser.open(proxy.port(), token, "another-segment", [](websocket::request_type& r) {
        // These headers are probes. Both x-repeat values must reach the node, while the cookie and
        // the extension offer must be gone from the request it records.
        r.insert("x-repeat", "one");
        r.insert("x-repeat", "two");
        r.insert("cookie", "session=secret");
        r.insert("sec-websocket-extensions", "permessage-deflate");
    });
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(browser.answer().find("sec-websocket-extensions"), browser.answer().end());

    std::vector<std::string> sent;
    // The sizes sit on the edges of the WebSocket length field: up to 125 bytes fit the short
    // form, 126 to 65535 use 16 bits, and 65536 needs 64 bits. Zero covers the empty message and 8
    // MiB a large one.
    for (std::size_t size : {0u, 125u, 126u, 65535u, 65536u, 8u * 1024 * 1024}) {
        std::string data = patterned(size);
        ASSERT_FALSE(browser.send(data));
        auto back = browser.receive();
        ASSERT_TRUE(back) << size << ": " << back.error().message();
        // Hashes are compared so that a failure prints two short strings instead of megabytes of
        // data.
        EXPECT_EQ(sha256_hex(*back), sha256_hex(data)) << size;
        sent.push_back(data);
    }
    // The text holds two-, three- and four-byte UTF-8 characters. got_text() below shows that the
    // message came back as text and was not turned into binary.
    const std::string text = "Grüße, 世界 🙂";
    ASSERT_FALSE(browser.send(text, true));
    auto echoed = browser.receive();
    ASSERT_TRUE(echoed);
    EXPECT_EQ(*echoed, text);
    EXPECT_TRUE(browser.ws().got_text());
    browser.ws().ping("ping-payload");

    // Six binary messages, one text and one ping make eight. The wait is needed because nothing
    // the test reads from the browser shows that the ping has arrived.
    ASSERT_TRUE(node.wait_for([](const json& c) { return c.size() == 1 && c[0]["messages"].size() == 8; }));
    json record = node.connection(0);
    EXPECT_EQ(record["target"], "/v1/vnc/ve-42");
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(record["messages"][i]["kind"], "binary");
        EXPECT_EQ(record["messages"][i]["sha256"], sha256_hex(sent[i]));
    }
    // The node records in order of arrival, so indexes 0 to 5 are the binary messages, 6 is the
    // text and 7 the ping.
    EXPECT_EQ(record["messages"][6]["kind"], "text");
    EXPECT_EQ(record["messages"][7]["kind"], "ping");
    EXPECT_EQ(record["messages"][7]["sha256"], sha256_hex("ping-payload"));

    std::vector<std::string> names, repeats;
    std::string key, host;
    for (const auto& h : record["headers"]) {
        std::string name = h[0], value = h[1];
        // Header names are case-insensitive, so they are compared in lower case. The cast to
        // unsigned char is required because tolower is undefined for negative values.
        for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        names.push_back(name);
        if (name == "x-repeat") repeats.push_back(value);
        if (name == "sec-websocket-key") key = value;
        if (name == "host") host = value;
    }
    EXPECT_EQ(repeats, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(host, "localhost");
    EXPECT_EQ(names.back(), "host");
    EXPECT_EQ(std::count(names.begin(), names.end(), "host"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "cookie"), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), "sec-websocket-extensions"), 0);
    // A count of two here would mean that the browser's handshake headers went out beside a second
    // set.
    EXPECT_EQ(std::count(names.begin(), names.end(), "upgrade"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "sec-websocket-version"), 1);
    // The accept value the browser got must follow from the key the node saw, which shows that the
    // same key was used on both sides of the proxy.
    EXPECT_EQ(quelm_server::websocket::accept_key(key), std::string(browser.answer()["sec-websocket-accept"]));
}

// A node endpoint that keeps the head of the first request it gets, byte for byte (a parser
// would regroup repeated names), and then hangs up.
class RawNode {
public:
    // Port 0 lets the system pick a free port, which base() reads back. The accept is queued
    // before the thread starts, because run() returns at once when it has no work.
    RawNode() : acceptor_(io_, {asio::ip::address_v4::loopback(), 0}), socket_(io_) {
        acceptor_.async_accept(socket_, [this](boost::system::error_code ec) {
            if (ec) return;
            // The read fills received_ by reference, so the string has to be a member that
            // outlives this handler. It may also hold bytes past the blank line, which is why the
            // handler searches for the end of the head again.
            asio::async_read_until(socket_, asio::dynamic_buffer(received_), "\r\n\r\n",
                                   [this](boost::system::error_code, std::size_t) {
                                       std::lock_guard lock(mutex_);
                                       // The cut keeps the first CRLF of the blank line, so the
                                       // last header line still ends in one: "GET / HTTP/1.1\r\nA:
                                       // 1\r\n\r\n" is kept as "GET / HTTP/1.1\r\nA: 1\r\n".
                                       // header_lines() relies on that ending.
                                       head_ = received_.substr(0, received_.find("\r\n\r\n") + 2);
                                       boost::system::error_code ignored;
                                       socket_.close(ignored);
                                   });
        });
        thread_ = std::thread([this] { io_.run(); });
    }
    ~RawNode() {
        // stop() makes run() return even while the accept is still pending. The join must follow
        // before the members that the handlers use are destroyed.
        io_.stop();
        thread_.join();
    }
    std::string base() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
    // The header lines of the request as they came ("name: value"); empty until it came.
    std::vector<std::string> header_lines() const {
        // The test thread polls here while the io thread may be storing the head.
        std::lock_guard lock(mutex_);
        std::vector<std::string> lines;
        // The search starts at the first CRLF and so skips the request line. For "GET /
        // HTTP/1.1\r\nA: 1\r\n", 22 characters long, the first CRLF is at 14 and the next at 20,
        // which gives "A: 1". Then 20 + 2 is not below 22 and the loop ends.
        for (std::size_t at = head_.find("\r\n"); at != std::string::npos && at + 2 < head_.size();) {
            const auto end = head_.find("\r\n", at + 2);
            lines.push_back(head_.substr(at + 2, end - at - 2));
            at = end;
        }
        return lines;
    }

private:
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    asio::ip::tcp::socket socket_;
    // Used on the io thread alone, so it needs no lock. The test thread reads head_, the copy made
    // under the mutex.
    std::string received_;
    mutable std::mutex mutex_;
    std::string head_;
    std::thread thread_;
};

// The VE id is the node's own text: whatever it holds, it stays one segment of the node's
// path, and an id that would name a dot segment is refused, with its cause logged, before the
// node is contacted.
TEST(ConsoleRelay, TheVeIdStaysOneSegmentOfTheNodesPath) {
    FakeVnc node;
    node.behave({{"mode", "echo"}});
    ProxyUnderTest proxy(memory_database());
    LogCapture log("quelm_vnc_proxy=warn");
    struct Row {
        std::string ve_id;
        std::string target;  // what the node is asked for; empty: refused with 500
    };
    // A percent sign is itself escaped, so "%41" travels as "%2541" and cannot turn into "A" at
    // the node. The characters ~ _ . - stay as they are, while both bytes of the é are escaped.
    const Row rows[] = {
        {"../../../admin", "/v1/vnc/..%2F..%2F..%2Fadmin"},
        {"x?y=1", "/v1/vnc/x%3Fy%3D1"},
        {"a b#c%41", "/v1/vnc/a%20b%23c%2541"},
        {"caf\xc3\xa9~_.-", "/v1/vnc/caf%C3%A9~_.-"},
        {"..", ""},
        {".", ""},
        {"", ""},
    };
    // Counts the rows that reached the node. Refused rows leave no connection there, so the newest
    // record is at relayed - 1 and not at the row's own index.
    std::size_t relayed = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.ve_id);
        const std::string token = proxy.token_for(node.base(), row.ve_id);
        // A plain client is used so that the status can be read for refused and accepted rows
        // alike.
        Client c(proxy.port());
        c.send(get_request("/v1/vnc/websockify?token=" + token,
                           std::string(kKeyHeaders) + "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"));
        auto res = c.read(true);
        ASSERT_TRUE(res);
        if (row.target.empty()) {
            EXPECT_EQ(res->result_int(), 500);
            EXPECT_TRUE(log.wait_for("WARN  quelm_vnc_proxy: Refused a console of node " + node.base() +
                                     ": the VE id \"" + row.ve_id + "\" names no path segment"));
            continue;
        }
        EXPECT_EQ(res->result_int(), 101);
        ++relayed;
        // The target is part of the condition because a connection may be listed before its
        // request has been recorded.
        ASSERT_TRUE(node.wait_for([relayed](const json& all) {
            return all.size() == relayed && all.back()["target"] != "";
        }));
        EXPECT_EQ(node.connection(relayed - 1)["target"], row.target);
    }
}

TEST(ConsoleRelay, RepeatedHeadersReachTheNodeInTheOrderReceived) {
    RawNode node;
    ProxyUnderTest proxy(memory_database());
    LogCapture log("quelm_vnc_proxy=info");
    Client c(proxy.port());
    // Other headers stand between the three X-Custom lines on purpose. Code that groups fields by
    // name would send a, b and c together, and the order check below would fail.
    c.send(get_request("/v1/vnc/websockify?token=" + proxy.token_for(node.base()),
                       std::string(kKeyHeaders) + "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nX-Custom: a\r\n" +
                           "Origin: http://browser.example\r\nX-Custom: b\r\nAccept: */*\r\nX-Custom: c\r\n"));
    auto res = c.read(true);
    ASSERT_TRUE(res);
    // The raw node never answers the handshake, yet the browser side gets its 101.
    ASSERT_EQ(res->result_int(), 101);
    // The 101 does not show that the node has read its request, so the head is polled for.
    ASSERT_TRUE(quelm_testing::eventually([&] { return !node.header_lines().empty(); }, 5s));
    const std::vector<std::string> lines = node.header_lines();

    std::vector<std::string> picked, names;
    for (const std::string& line : lines) {
        std::string name = line.substr(0, line.find(':'));
        // The name is stored before it is lowered, because the log line is compared with the
        // spelling that the node received.
        names.push_back(name);
        for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (name == "x-custom" || name == "origin" || name == "accept") picked.push_back(line);
    }
    EXPECT_EQ(picked.size(), 5u);
    // Whole lines are lowered, so the check covers order and values but not the case of the names.
    for (std::size_t i = 0; i < picked.size(); ++i)
        for (char& ch : picked[i]) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(picked, (std::vector<std::string>{"x-custom: a", "origin: http://browser.example", "x-custom: b",
                                                "accept: */*", "x-custom: c"}));
    // The "Request:" line names what went to the node, in the same order.
    std::string listed;
    // Joins the names as the log does, for example "Host, Origin". The closing bracket in the
    // search text makes sure that no further name follows.
    for (const std::string& name : names) listed += (listed.empty() ? "" : ", ") + name;
    EXPECT_TRUE(log.wait_for("headers: [" + listed + "]\n")) << listed << "\n" << log.text();
}

TEST(ConsoleRelay, BurstsOfSmallMessagesComeBackWholeAndInOrder) {
    // Sent faster than they are relayed, so that reads bring many frames at once, their
    // sizes shrinking and growing so that reused storage meets longer and shorter messages.
    FakeVnc node;
    node.behave({{"mode", "echo"}});
    ProxyUnderTest proxy(memory_database());
    Browser browser;
    ASSERT_FALSE(browser.open(proxy.port(), proxy.token_for(node.base(), "ve-1")));
    // No echo is read until all 200 messages of a burst are sent. In the first burst the lengths
    // climb by 37 up to 296 at i = 8, then fall to 33 at i = 9, and each later burst shifts them
    // by one.
    for (int burst = 0; burst < 20; ++burst) {
        std::vector<std::string> sent;
        for (std::size_t i = 0; i < 200; ++i) {
            sent.push_back(patterned((i * 37 + static_cast<std::size_t>(burst)) % 300));
            ASSERT_FALSE(browser.send(sent.back()));
        }
        for (std::size_t i = 0; i < sent.size(); ++i) {
            auto back = browser.receive();
            ASSERT_TRUE(back) << burst << "/" << i << ": " << back.error().message();
            // Fatal, because one lost or swapped message would make the ones after it fail as
            // well.
            ASSERT_EQ(*back, sent[i]) << burst << "/" << i;
        }
    }
}

TEST(ConsoleRelay, FragmentedNodeMessagesArriveWholeWithThePingsBetween) {
    FakeVnc node;
    const std::uint64_t total = 3 * 100000 + 5;
    // A message of 100000 bytes in frames of 30000 takes four frames (three full and one of
    // 10000), which leaves three gaps for pings. The last message of 5 bytes is a single frame and
    // has none.
    node.behave({{"mode", "source"}, {"bytes", total}, {"message_size", 100000}, {"frame_size", 30000}, {"ping_between", true}});
    ProxyUnderTest proxy(memory_database());
    Browser browser;
    std::atomic<int> pings{0};
    ASSERT_FALSE(browser.open(proxy.port(), proxy.token_for(node.base())));
    // Beast handles control frames inside read calls, so setting the callback after open but
    // before the first receive misses no ping.
    browser.ws().control_callback([&](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::ping) ++pings;
    });
    // Offset in the node's whole byte stream. It carries on across messages, so a repeated or
    // dropped message would show as wrong bytes.
    std::uint64_t at = 0;
    for (std::size_t expected : {100000u, 100000u, 100000u, 5u}) {
        auto m = browser.receive();
        ASSERT_TRUE(m);
        ASSERT_EQ(m->size(), expected);
        for (std::size_t i = 0; i < m->size(); ++i)
            ASSERT_EQ(static_cast<unsigned char>((*m)[i]), quelm_testing::fake_node::source_byte(at + i));
        at += m->size();
    }
    EXPECT_EQ(pings.load(), 3 * 3);
}

TEST(ConsoleRelay, OverWssWithAClientCertificateTrustingOnlyTheConfiguredAuthority) {
    auto pki = quelm_testing::TestPki::make();
    quelm_testing::TempDir dir;
    // Text ahead of the certificate must not stop the file from loading.
    std::ofstream(dir / "ca.pem") << "text before\n" << pki.ca_pem;
    std::ofstream(dir / "client.pem") << pki.client_cert_pem << pki.ca_pem;
    std::ofstream(dir / "client-key.pem") << pki.client_key_pem;
    // The node asks for a client certificate and accepts only one its authority signed.
    auto started = quelm_testing::fake_node::VncServer::start(
        0, quelm_testing::fake_node::TlsOptions{pki.server_cert_pem, pki.server_key_pem, pki.ca_pem});
    ASSERT_TRUE(started) << started.error();
    auto node = std::move(*started);
    ASSERT_TRUE(node->set_behaviour({{"mode", "echo"}}));
    const std::string base = "wss://127.0.0.1:" + std::to_string(node->port());
    using quelm_controller::config::TlsConfig;
    const TlsConfig trusted{(dir / "ca.pem").string(), (dir / "client.pem").string(), (dir / "client-key.pem").string()};

    // Whether a relay through a proxy with these settings carries a message.
    auto relays = [&](const TlsConfig& settings) {
        // The result has two levels: the outer one holds a connector or an error text, and the
        // connector inside may itself be empty, as it is when no TLS settings are given.
        auto connector = build_tls_connector(settings);
        // Fatal assertions need a function that returns void, so this lambda records the failure
        // and then returns false.
        EXPECT_TRUE(connector && *connector) << (connector ? "" : connector.error());
        if (!connector || !*connector) return false;
        // Each call builds its own proxy, so the connector under test is the one in use and
        // nothing carries over from an earlier call.
        ProxyUnderTest proxy(memory_database(), 300, true, {}, *connector);
        Browser browser;
        // The open succeeds even when the node is going to refuse, so only the echoed data can
        // tell a working relay from a failed one.
        EXPECT_FALSE(browser.open(proxy.port(), proxy.token_for(base)));
        // A refused node drops the browser's socket, which may happen before this write.
        const std::string data = patterned(70000);
        if (browser.send(data)) return false;
        auto back = browser.receive();
        return back && *back == data;
    };
    EXPECT_TRUE(relays(trusted));
    // Fatal because the next line reads element 0.
    ASSERT_TRUE(node->connections().size() == 1);
    EXPECT_EQ(node->connections()[0]["client_subject"], quelm_testing::TestPki::kClientName);
    // Without a client certificate the node refuses the TLS handshake.
    EXPECT_FALSE(relays(TlsConfig{trusted.ca_cert_path, {}, {}}));
    // Client identity without a CA file: an empty trust store, so the node's certificate fails.
    EXPECT_FALSE(relays(TlsConfig{std::nullopt, trusted.client_cert_path, trusted.client_key_path}));
    EXPECT_EQ(node->connections().size(), 1u);  // neither got as far as a request
}

TEST(TlsConnector, FilesAndTheirFaults) {
    auto pki = quelm_testing::TestPki::make();
    quelm_testing::TempDir dir;
    std::ofstream(dir / "ca.pem") << pki.ca_pem;
    std::ofstream(dir / "key.pem") << pki.server_key_pem;
    std::ofstream(dir / "cert.pem") << pki.server_cert_pem;
    // The PEM frame is intact but its content is not base64, so this file tests a parse failure
    // and not a missing certificate.
    std::ofstream(dir / "broken.pem") << "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n";
    auto path = [&](const char* name) { return std::optional<std::string>((dir / name).string()); };
    using quelm_controller::config::TlsConfig;
    // The star unwraps the outer result. With no paths set the build succeeds but gives an empty
    // connector.
    EXPECT_FALSE(*build_tls_connector(TlsConfig{}));
    EXPECT_TRUE(*build_tls_connector(TlsConfig{path("key.pem"), {}, {}}));  // no certificate in it: no error
    EXPECT_TRUE(*build_tls_connector(TlsConfig{{}, path("cert.pem"), {}}));  // one client path alone: ignored
    struct Row {
        TlsConfig config;
        std::string error;  // the start of the failure text
    };
    // An existing CA file without a certificate passes above, but a client certificate file
    // without one is an error. The third row shows it by naming the key file in both places.
    const Row rows[] = {
        {TlsConfig{path("missing.pem"), {}, {}}, "No such file or directory"},
        {TlsConfig{path("broken.pem"), {}, {}}, "Failed to parse CA certificate: "},
        {TlsConfig{{}, path("key.pem"), path("key.pem")}, "No certificates found in client certificate file"},
        {TlsConfig{{}, path("cert.pem"), path("cert.pem")}, "Failed to parse private key: "},
        {TlsConfig{{}, path("broken.pem"), path("key.pem")}, "Failed to parse client certificate: "},
    };
    for (const Row& row : rows) {
        auto built = build_tls_connector(row.config);
        ASSERT_FALSE(built) << row.error;
        // rfind with position 0 can match at the very start alone, so this checks a prefix. What
        // follows the prefix is left open.
        EXPECT_EQ(built.error().rfind(row.error, 0), 0u) << built.error();
    }
}

TEST(ConsoleRelay, NodeFailuresOpenTheBrowserSocketThenDropItWithoutAClose) {
    struct Row {
        const char* name;
        json behaviour;  // null: a closed port
        std::chrono::milliseconds at_least, below;
        std::string error;  // the ERROR line after "WebSocket connection to <url> "
    };
    // The program's own 5 s for connecting to the node.
    const Row rows[] = {
        {"refused with a status", {{"refuse_status", 403}}, 0ms, 3s, "failed: HTTP error: 403 Forbidden"},
        {"closed port", nullptr, 0ms, 3s, "failed: "},
        {"answer names permessage-deflate", {{"answer_extension", "permessage-deflate"}}, 0ms, 3s,
         "failed: the answer names an extension: permessage-deflate"},
        {"answer names an unoffered subprotocol", {{"answer_subprotocol", "chat"}}, 0ms, 3s,
         "failed: the answer names a subprotocol that was not offered: chat"},
        {"node never answers", {{"never_answer", true}}, 4s, 6s, "timeout: deadline has elapsed"},
    };
    const quelm_testing::HeldPort closed;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FakeVnc node;
        if (!row.behaviour.is_null()) node.behave(row.behaviour);
        ProxyUnderTest proxy(memory_database(), 300, true, RelayTimeouts{});
        const std::string base = row.behaviour.is_null() ? "ws://127.0.0.1:" + std::to_string(closed.port()) : node.base();
        Browser browser;
        LogCapture log("quelm_vnc_proxy=info");
        // The clock starts before the open, so the time spent waiting for the node falls inside
        // the measured span.
        auto started = std::chrono::steady_clock::now();
        ASSERT_FALSE(browser.open(proxy.port(), proxy.token_for(base)));
        auto m = browser.receive();
        ASSERT_FALSE(m);
        // Beast reports error::closed after a close frame, so any other error here means that the
        // connection ended without one.
        EXPECT_NE(m.error(), websocket::error::closed) << m.error().message();  // no close frame came
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_GE(took, row.at_least);
        EXPECT_LT(took, row.below);
        // The log is read at once, without waiting, so the ERROR line has to be written before the
        // browser's socket is dropped.
        const std::string text = log.text();
        EXPECT_NE(text.find("ERROR quelm_vnc_proxy: WebSocket connection to " + base + "/v1/vnc/ve-1 " + row.error),
                  std::string::npos)
            << text;
    }
}

TEST(ConsoleRelay, ClosesPassOnWithoutCodeAndAreAnswered) {
    FakeVnc node;
    node.behave({{"mode", "echo"}});
    ProxyUnderTest proxy(memory_database());
    // The relay's lines, in order, once it has ended (at the latest when the node's half
    // second for its close is up).
    auto expect_lines = [](LogCapture& log, const std::vector<std::string>& lines) {
        std::this_thread::sleep_for(1500ms);
        const std::string text = log.text();
        std::size_t at = 0;
        for (const std::string& line : lines) {
            const auto found = text.find("INFO  quelm_vnc_proxy: " + line + "\n", at);
            ASSERT_NE(found, std::string::npos) << line << "\n" << text;
            at = found + line.size();
        }
    };
    {
        LogCapture log("quelm_vnc_proxy=info");
        Browser browser;
        ASSERT_FALSE(browser.open(proxy.port(), proxy.token_for(node.base())));
        browser.ws().close(websocket::close_code::normal);  // waits for the answer
        // The browser gets its own code back, while the node is sent a close without one.
        EXPECT_EQ(browser.ws().reason().code, websocket::close_code::normal);
        ASSERT_TRUE(node.wait_for([](const json& c) { return c.size() == 1 && c[0]["closes"].size() == 1; }));
        EXPECT_EQ(node.connection(0)["closes"][0]["code"], 0);  // no code
        expect_lines(log, {"Source websocket received close message.", "Source to destination task completed: Ok(())",
                           "Source to destination task completed successfully.", "VNC proxy connection closed",
                           "WebSocket proxy task completed."});
    }
    // This applies to the next connection: the node closes by itself after 100 ms with code 1001,
    // which must not reach the browser.
    node.behave({{"mode", "echo"}, {"close_code", 1001}, {"close_after_ms", 100}});
    {
        LogCapture log("quelm_vnc_proxy=info");
        Browser browser;
        ASSERT_FALSE(browser.open(proxy.port(), proxy.token_for(node.base())));
        auto m = browser.receive();
        ASSERT_FALSE(m);
        EXPECT_EQ(m.error(), websocket::error::closed);
        EXPECT_EQ(browser.ws().reason().code, websocket::close_code::none);  // 1005 to the page
        expect_lines(log, {"Destination to source task completed: Ok(())",
                           "Destination to source task completed successfully.", "VNC proxy connection closed",
                           "WebSocket proxy task completed."});
    }
    node.behave({{"mode", "echo"}});
    {
        // A browser that just drops its TCP connection: the node sees an empty close.
        Browser browser;
        ASSERT_FALSE(browser.open(proxy.port(), proxy.token_for(node.base())));
        ASSERT_FALSE(browser.send("hello"));
        // The echo shows that the relay is up on both sides before the connection is cut.
        ASSERT_TRUE(browser.receive());
        // Closes the TCP socket underneath, so the browser sends no close frame.
        beast::get_lowest_layer(browser.ws()).close();
        // The node keeps its earlier records, so this third connection is at index 2.
        ASSERT_TRUE(node.wait_for([](const json& c) { return c.size() == 3 && c[2]["closes"].size() == 1; }));
        EXPECT_EQ(node.connection(2)["closes"][0]["code"], 0);
    }
}

TEST(ConsoleRelay, ATokenOpensRelaysUntilItExpiresAndOpenRelaysOutliveIt) {
    FakeVnc node;
    node.behave({{"mode", "echo"}});
    ProxyUnderTest proxy(memory_database());
    // The token lives for one second. Both browsers open with it inside that time, which also
    // shows that a token is not used up by its first relay.
    const std::string token = proxy.token_for(node.base(), "ve-1", 1);
    Browser first, second;
    ASSERT_FALSE(first.open(proxy.port(), token));
    ASSERT_FALSE(second.open(proxy.port(), token, "ve-1"));
    std::this_thread::sleep_for(1100ms);
    Browser late;
    auto ec = late.open(proxy.port(), token);
    EXPECT_TRUE(ec);
    // These relays were opened before the expiry, so they must still carry messages after the late
    // one has been refused.
    for (Browser* b : {&first, &second}) {
        b->send("still here");
        auto back = b->receive();
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, "still here");
    }
}

// The block-wise generator and checker the volume test relies on agree with the stream
// byte by byte, across period boundaries, and catch a single wrong byte anywhere.
TEST(ConsoleRelay, TheSourceStreamsBlockCheckerSeesEveryByte) {
    using quelm_testing::fake_node::kSourcePeriod;
    // The cases cover the first byte, a step over one period boundary, a start inside a period
    // that runs over several boundaries, and the last 100 bytes of the 1 GiB stream used by the
    // volume test.
    const std::pair<std::uint64_t, std::size_t> cases[] = {
        {0, 1}, {kSourcePeriod - 1, 2}, {3 * kSourcePeriod + 5, 2 * kSourcePeriod + 7}, {(1ull << 30) - 100, 100}};
    for (const auto& [at, size] : cases) {
        SCOPED_TRACE(at);
        std::string data(size, '\0');
        quelm_testing::fake_node::source_bytes(at, data);
        for (std::size_t i = 0; i < size; ++i)
            ASSERT_EQ(static_cast<unsigned char>(data[i]), quelm_testing::fake_node::source_byte(at + i)) << i;
        EXPECT_FALSE(quelm_testing::fake_node::source_mismatch(at, data));
        for (std::size_t wrong : {std::size_t{0}, size / 2, size - 1}) {
            std::string changed = data;
            changed[wrong] = static_cast<char>(changed[wrong] ^ 1);
            // The result is an index into the block and not an offset in the stream, so it equals
            // the changed position whatever the value of at.
            EXPECT_EQ(quelm_testing::fake_node::source_mismatch(at, changed), wrong);
        }
        // The same bytes one position later in the stream differ.
        if (size > 1) {
            EXPECT_TRUE(quelm_testing::fake_node::source_mismatch(at + 1, data));
        }
    }
}

TEST(ConsoleRelay, ABrowserThatDoesNotReadHoldsItsNodeBackAlone) {
    FakeVnc node;
    // 1 GiB in 1 MiB messages: far past what the socket buffers and the relay hold.
    const std::uint64_t total = 1ull << 30;
    const std::size_t message_size = 1024 * 1024;
    // The first setting is marked once and so serves the first connection, which is the idle
    // browser's. The connection opened later gets the echo setting.
    node.behave({{"mode", "source"}, {"bytes", total}, {"message_size", message_size}, {"once", true}});
    node.behave({{"mode", "echo"}});
    ProxyUnderTest proxy(memory_database());
    Browser idle;
    ASSERT_FALSE(idle.open(proxy.port(), proxy.token_for(node.base())));
    std::this_thread::sleep_for(2s);
    const std::uint64_t stalled_at = node.connection(0)["bytes_written"].get<std::uint64_t>();
    // 64 MiB is a sixteenth of the stream. A relay that kept reading from the node without limit
    // could go far past it in this time.
    EXPECT_LT(stalled_at, 64ull * 1024 * 1024);
    // Held there for five seconds.
    std::this_thread::sleep_for(5s);
    // The count must be equal, not just close: the node has to be stopped, not slowed down.
    EXPECT_EQ(node.connection(0)["bytes_written"].get<std::uint64_t>(), stalled_at);

    // Another console is not held up meanwhile.
    Browser other;
    ASSERT_FALSE(other.open(proxy.port(), proxy.token_for(node.base())));
    // The fastest of a few echoes counts: a relay held back by the stalled one never answers
    // that fast, while a loaded machine can delay any single answer.
    auto fastest = std::chrono::steady_clock::duration::max();
    for (int i = 0; i < 5; ++i) {
        auto started = std::chrono::steady_clock::now();
        ASSERT_FALSE(other.send("quick"));
        ASSERT_TRUE(other.receive());
        fastest = std::min(fastest, std::chrono::steady_clock::now() - started);
    }
    EXPECT_LT(fastest, 100ms);

    // Reading on, every byte comes, in order, in the node's messages (compared block by
    // block into one reused buffer: a sanitized per-byte loop over 1 GiB takes minutes).
    beast::flat_buffer buffer;
    std::uint64_t at = 0;
    while (at < total) {
        // Clearing drops the content but keeps the storage, so later messages of the same size
        // need no new allocation.
        buffer.clear();
        boost::system::error_code ec;
        const std::size_t n = idle.ws().read(buffer, ec);
        ASSERT_FALSE(ec) << at << ": " << ec.message();
        ASSERT_EQ(n, std::min<std::uint64_t>(message_size, total - at)) << at;
        const auto wrong =
            quelm_testing::fake_node::source_mismatch(at, {static_cast<const char*>(buffer.data().data()), n});
        // The checker's index is relative to this message, so the message's offset is added to
        // name the byte in the stream.
        ASSERT_FALSE(wrong) << "byte " << at + *wrong;
        at += n;
    }
    EXPECT_EQ(at, total);
}

}  // namespace
}  // namespace quelm_vnc_proxy::test
