// The console WebSocket: the browser's handshake answered here, the relay to the node
// agent's VNC WebSocket, and the two pumps between them.
#pragma once

#include "state.hpp"

#include <quelm/server/message.hpp>
#include <quelm/server/websocket.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>

namespace quelm_vnc_proxy {

struct RelayTimeouts {
    std::chrono::milliseconds upgrade{5000};     // the browser's connection after the 101
    std::chrono::milliseconds connect{5000};     // TCP, TLS and the handshake with the node
    std::chrono::milliseconds node_close{1000};  // the node's close after ours
};

// GET "/v1/vnc/{ve_id}" with the query key "token".
boost::asio::awaitable<quelm_server::Response> vnc_websockify_handler(SharedState state, quelm_server::Request request,
                                                                      RelayTimeouts timeouts = {});

// Relays messages both ways until a side ends; then finishes the closing handshakes.
boost::asio::awaitable<void> proxy_websocket(quelm_server::websocket::Connection& browser,
                                             quelm_server::websocket::Connection& node,
                                             std::chrono::milliseconds node_close);

}  // namespace quelm_vnc_proxy
