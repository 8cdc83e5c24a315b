/*
 * Builds the one shared state by moving each part into the aggregate in field order, where the
 * cache comes before the TLS connector.
 */
#include "state.hpp"

namespace quelm_vnc_proxy {

std::shared_ptr<const AppState> AppState::create(quelm_controller::db::Database db, std::uint64_t token_ttl_secs,
                                                 std::string external_url, TlsConnector tls_connector, TokenCache cache) {
    return std::make_shared<const AppState>(
        AppState{std::move(db), token_ttl_secs, std::move(external_url), std::move(cache), std::move(tls_connector)});
}

}  // namespace quelm_vnc_proxy
