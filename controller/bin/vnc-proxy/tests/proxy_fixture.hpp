// The proxy's router served in-process on loopback, the fake node's VNC endpoint beside it,
// and a browser played by Beast's WebSocket client.
#pragma once

#include "app.hpp"
#include "state.hpp"

#include "http_test_server.hpp"

#include <quelm/keystone/middleware.hpp>
#include <quelm/testing/fake_node_vnc.hpp>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace quelm_vnc_proxy::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using json = nlohmann::json;

// Admits "admin-token" (role admin) and "member-token" (role member), nothing else.
class FakeValidator final : public keystone_middleware::middleware::TokenValidator {
public:
    asio::awaitable<keystone_middleware::middleware::Validation> validate_token(std::string token) const override {
        using namespace keystone_middleware;
        if (token != "admin-token" && token != "member-token") co_return middleware::TokenInvalid{};
        api::token::TokenInfo info;
        info.expires_at = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()) +
                          std::chrono::hours(1);
        info.roles.push_back({token == "admin-token" ? "admin" : "member"});
        co_return info;
    }
};

using quelm_testing::fake_node::sha256_hex;

inline std::string patterned(std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7 + i / 253) & 0xff);
    return out;
}

inline quelm_controller::db::Database memory_database() {
    auto db = quelm_controller::db::make_database("sqlite::memory:", {});
    if (!db) throw std::runtime_error(db.error().display());
    return std::move(*db);
}

struct ProxyUnderTest {
    explicit ProxyUnderTest(quelm_controller::db::Database db, std::uint64_t ttl = 300, bool with_auth = true,
                            RelayTimeouts timeouts = {RelayTimeouts{std::chrono::milliseconds(5000),
                                                                    std::chrono::milliseconds(1000),
                                                                    std::chrono::milliseconds(500)}},
                            TlsConnector tls = nullptr)
        : state(AppState::create(std::move(db), ttl, "http://127.0.0.1/vnc", std::move(tls))),
          server(build_router(state,
                              with_auth ? keystone_middleware::middleware::AuthTokenLayer(std::make_shared<FakeValidator>())
                                        : keystone_middleware::middleware::AuthTokenLayer(),
                              timeouts)) {}

    // A token for `ve_id` on a node whose WebSocket base is `base`.
    std::string token_for(const std::string& base, const std::string& ve_id = "ve-1", std::uint64_t ttl_secs = 300) {
        std::string token = "token-" + std::to_string(++issued);
        state->token_cache.insert(token, TokenCacheEntry{"node-1", ve_id, base, expiry_after(Clock::now(), ttl_secs)});
        return token;
    }

    int port() const { return const_cast<quelm_server::testing::TestServer&>(server).port(); }

    SharedState state;
    quelm_server::testing::TestServer server;
    int issued = 0;
};

struct FakeVnc {
    FakeVnc() {
        auto started = quelm_testing::fake_node::VncServer::start(0, std::nullopt);
        if (!started) throw std::runtime_error(started.error());
        server = std::move(*started);
    }
    std::string base() const { return "ws://127.0.0.1:" + std::to_string(server->port()); }
    void behave(json b) { EXPECT_TRUE(server->set_behaviour(b)); }
    json connection(std::size_t i) const {
        json all = server->connections();
        return i < all.size() ? all[i] : json();
    }
    // Waits until `pred(connections())` holds.
    template <typename Pred>
    bool wait_for(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const {
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (pred(server->connections())) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return pred(server->connections());
    }
    std::unique_ptr<quelm_testing::fake_node::VncServer> server;
};

// A blocking browser.
class Browser {
public:
    using Decorate = std::function<void(websocket::request_type&)>;

    // Opens "/v1/vnc/<segment>?token=<token>"; the error of the handshake, if any.
    boost::system::error_code open(int port, const std::string& token, const std::string& segment = "websockify",
                                   Decorate decorate = {}) {
        ws_.emplace(io_);
        boost::system::error_code ec;
        beast::get_lowest_layer(*ws_).connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)}, ec);
        if (ec) return ec;
        ws_->read_message_max(128 * 1024 * 1024);
        ws_->set_option(websocket::stream_base::decorator([decorate](websocket::request_type& r) {
            if (decorate) decorate(r);
        }));
        ws_->handshake(answer_, "127.0.0.1", "/v1/vnc/" + segment + "?token=" + token, ec);
        return ec;
    }
    websocket::stream<asio::ip::tcp::socket>& ws() { return *ws_; }
    const websocket::response_type& answer() const { return answer_; }

    // The error of the write, if any: a proxy that has dropped the socket makes it fail.
    boost::system::error_code send(const std::string& data, bool text = false) {
        ws_->text(text);
        boost::system::error_code ec;
        ws_->write(asio::buffer(data), ec);
        return ec;
    }
    // The next message, or the error that ended the reading.
    tl::expected<std::string, boost::system::error_code> receive() {
        beast::flat_buffer buffer;
        boost::system::error_code ec;
        ws_->read(buffer, ec);
        if (ec) return tl::unexpected(ec);
        return beast::buffers_to_string(buffer.data());
    }

private:
    asio::io_context io_;
    std::optional<websocket::stream<asio::ip::tcp::socket>> ws_;
    websocket::response_type answer_;
};

}  // namespace quelm_vnc_proxy::test
