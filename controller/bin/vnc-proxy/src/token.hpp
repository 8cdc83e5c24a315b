// The console token route.
#pragma once

#include "state.hpp"

#include <quelm/server/message.hpp>

#include <boost/asio/awaitable.hpp>

namespace quelm_vnc_proxy {

// "http" replaced by "ws" once, where it first occurs.
std::string ws_base_url(std::string_view node_url);

// The console page URL for `token`.
std::string console_url(std::string_view external_url, std::string_view token);

// POST "/v1/nodes/{node_id}/ves/{ve_id}/vnc".
boost::asio::awaitable<quelm_server::Response> create_vnc_token(SharedState state, quelm_server::Request request);

}  // namespace quelm_vnc_proxy
