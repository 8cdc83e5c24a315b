/*
 * Issues a console token for a running VE. The handler checks the path values, the VE row and the
 * node row in turn, and the first check that fails decides the answer. Only after all of them does
 * it store a random UUID in the shared cache and return the same text both bare and inside the
 * console URL.
 */
#include "token.hpp"

#include "db/repository/node.hpp"
#include "db/repository/ve.hpp"
#include "error.hpp"

#include <quelm/common/log.hpp>
#include <quelm/common/serde/writer.hpp>
#include <quelm/common/uuid.hpp>
#include <quelm/server/extract.hpp>

namespace quelm_vnc_proxy {

namespace log = quelm_common::log;
using quelm_server::Response;

std::string ws_base_url(std::string_view node_url) {
    std::string out(node_url);
    if (auto at = out.find("http"); at != std::string::npos) out.replace(at, 4, "ws");
    return out;
}

std::string console_url(std::string_view external_url, std::string_view token) {
    std::string out(external_url);
    // %3F and %3D are the escaped "?" and "=", so the inner query stays part of the one path
    // parameter, which decodes to v1/vnc/websockify?token= and the token.
    out += "/vnc_lite.html?path=v1/vnc/websockify%3Ftoken%3D";
    out += token;
    return out;
}

boost::asio::awaitable<Response> create_vnc_token(SharedState state, quelm_server::Request request) {
    using namespace quelm_controller::db::repository;
    auto node_id = quelm_server::extract::path_text(request, "node_id");
    if (!node_id) co_return std::move(node_id.error());
    auto ve_id = quelm_server::extract::path_text(request, "ve_id");
    if (!ve_id) co_return std::move(ve_id.error());
    log::info(kTarget, "Creating VNC token for VE {} on node {}", *ve_id, *node_id);

    const std::string ve_key = *ve_id, node_key = *node_id;
    auto ve = co_await ve::VeRepository::get_by_uuid_and_node_id(state->db, ve_key, node_key);
    if (!ve) co_return VncError::database(ve.error().display()).into_response();
    // The result has two layers: the outer one is empty when the query failed, the inner one when
    // no row matched.
    if (!*ve) co_return VncError::ve_not_found().into_response();
    if ((*ve)->state != "RUNNING") {
        log::warn(kTarget, "VE {} is not running (state: {})", *ve_id, (*ve)->state);
        co_return VncError::ve_not_running().into_response();
    }
    auto node = co_await node::NodeRepository::get_by_id(state->db, node_key);
    if (!node) co_return VncError::database(node.error().display()).into_response();
    if (!*node) co_return VncError::node_not_found().into_response();

    std::string token = quelm_common::uuid::Uuid::new_v4().to_string();
    // The expiry is counted from the cache's own clock, the one get() compares against, so a clock
    // supplied by a test governs both.
    const auto expires_at = expiry_after(state->token_cache.now(), state->token_ttl_secs);
    state->token_cache.insert(token, TokenCacheEntry{*node_id, *ve_id, ws_base_url((*node)->url), expires_at});
    const std::string url = console_url(state->external_url, token);
    log::info(kTarget, "Created VNC token for VE {} (expires in {}s)", *ve_id, state->token_ttl_secs);

    std::string body;
    quelm_common::serde::JsonWriter json(body);
    json.begin_object();
    json.member("token", token);
    json.member("vnc_url", url);
    json.member("expires_in", state->token_ttl_secs);
    json.end_object();
    co_return Response::json(200, std::move(body));
}

}  // namespace quelm_vnc_proxy
