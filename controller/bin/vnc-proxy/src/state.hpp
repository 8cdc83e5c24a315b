// The state every handler of the proxy shares; built once at start-up and never changed
// afterwards (only the token map inside changes).
#pragma once

#include "db/pool.hpp"
#include "token_cache.hpp"

#include <memory>
#include <string>

namespace boost::asio::ssl {
class context;
}

namespace quelm_vnc_proxy {

// The TLS client settings for the connections to node agents.
using TlsConnector = std::shared_ptr<boost::asio::ssl::context>;

struct AppState {
    quelm_controller::db::Database db;
    std::uint64_t token_ttl_secs = 300;
    std::string external_url;
    TokenCache token_cache;
    TlsConnector tls_connector;  // null: the default settings

    static std::shared_ptr<const AppState> create(quelm_controller::db::Database db, std::uint64_t token_ttl_secs,
                                                  std::string external_url, TlsConnector tls_connector,
                                                  TokenCache cache = TokenCache());
};

using SharedState = std::shared_ptr<const AppState>;

}  // namespace quelm_vnc_proxy
