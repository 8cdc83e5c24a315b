// Serves GET /v1/ping through the "/v1" stack on 127.0.0.1:PORT until killed, with the token
// check in one of three forms:
//   cached   the identity-service client against the fake identity service, token cache on
//   nocache  the same client with the cache off: a token check per request
//   off      an authentication step that attaches a fixed admin token without asking anyone
// Prints "listening on PORT" when ready and, on SIGTERM, the identity-service requests
// seen after the warm-up request. Run by bench/keystone_layer.sh.
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "middleware/stack.hpp"
#include "quelm/keystone/middleware.hpp"
#include "quelm/server/server.hpp"
#include "quelm/testing/fake_identity.hpp"
#include "serve_on_fd.hpp"

namespace {

namespace asio = boost::asio;
using keystone_middleware::middleware::AuthTokenLayer;

class FixedAdmin : public keystone_middleware::middleware::TokenValidator {
public:
    asio::awaitable<keystone_middleware::middleware::Validation> validate_token(std::string) const override {
        keystone_middleware::api::token::TokenInfo info;
        info.expires_at = std::chrono::system_clock::now() + std::chrono::hours(1);
        info.user = {"u1", "bench", {"default", "Default"}};
        info.roles = {{"admin"}};
        co_return info;
    }
};

int listen_on(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1024) != 0) return -1;
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: bench_keystone_layer cached|nocache|off PORT\n";
        return 2;
    }
    const std::string mode = argv[1];
    const int port = std::atoi(argv[2]);
    quelm_testing::FakeIdentity fake;
    fake.add_user_token("bench-admin");

    asio::io_context io;
    AuthTokenLayer layer;
    if (mode == "off") {
        layer = AuthTokenLayer(std::make_shared<FixedAdmin>());
    } else {
        namespace models = keystone_middleware::api::models;
        keystone_middleware::config::auth::KeystoneConfig keystone{
            fake.url(),
            keystone_middleware::config::auth::AuthType{models::V3PasswordAuth{
                models::User{models::User::Name{"quelm", models::Domain{models::Domain::Name{"Default"}}}},
                quelm_common::secret::SecretString("service-password")}},
            std::nullopt};
        keystone_middleware::config::ConnectionConfig connection;
        connection.require_https = false;
        std::optional<keystone_middleware::config::CacheConfig> cache;
        if (mode == "cached") cache = keystone_middleware::config::CacheConfig{};
        auto made = AuthTokenLayer::try_new(io.get_executor(), std::move(keystone), cache, std::move(connection));
        if (!made) {
            std::cerr << made.error().display() << "\n";
            return 1;
        }
        layer = std::move(*made);
    }
    quelm_server::Router api;
    api.route("GET", "/ping", [](quelm_server::Request) -> asio::awaitable<quelm_server::Response> {
        co_return quelm_server::Response::text(200, "pong");
    });
    quelm_controller::middleware::apply_api_stack(api, layer);
    quelm_server::Router app;
    app.nest("/v1", std::move(api));
    quelm_server::Server server(std::move(app));
    const int fd = listen_on(port);
    if (fd < 0) {
        std::perror("listen");
        return 1;
    }
    std::cout << "listening on " << port << std::endl;
    // The warm-up request of the script is the first user check; count what came after it.
    quelm_bench::serve_until_signal(io, server, fd);
    const auto checks = fake.count(quelm_testing::IdentityRequestKind::UserCheck);
    std::cout << "identity-service user checks: " << checks << std::endl;
    return 0;
}
