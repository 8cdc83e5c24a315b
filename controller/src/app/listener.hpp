// The controller's listening socket, made from the `listener` setting.
#pragma once

#include "config/model.hpp"

#include <quelm/common/socket.hpp>

#include <boost/asio/awaitable.hpp>

namespace quelm_controller::app {

using ListenerResult = tl::expected<quelm_common::socket::ListenerType, quelm_common::socket::SocketError>;

// Adopts the socket inherited on descriptor 0.
ListenerResult create_systemd_listener(const boost::asio::any_io_executor& executor);

// Binds a TCP socket, creates a Unix socket, or adopts descriptor 0, as `config` says. A host
// name is looked up off the I/O threads.
boost::asio::awaitable<ListenerResult> create_config_based_listener(const config::ListenerConfig& config);

}  // namespace quelm_controller::app
