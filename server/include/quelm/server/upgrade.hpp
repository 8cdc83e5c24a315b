// Connection upgrade (HTTP/1.1 "101 Switching Protocols"): a handler that answers 101 takes
// the request's pending upgrade and, once the server has written the answer, gets the raw
// connection with the bytes that arrived past the request head. From then on the HTTP
// server leaves the connection alone: no head timer, no keep-alive, no part in its stop.
//
// Only HTTP/1 requests that carry an "upgrade" header have a pending upgrade; on HTTP/2 (and
// for any other request) waiting fails at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <tl/expected.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <variant>

#include "quelm/server/message.hpp"

namespace quelm_server {

// The connection after the 101 answer.
struct UpgradedStream {
    using Tcp = boost::asio::ip::tcp::socket;
    using Unix = boost::asio::local::stream_protocol::socket;
    std::variant<Tcp, Unix> socket;
    std::string buffered;  // bytes the client sent after the request head, not yet consumed
};

// Why no connection came.
struct UpgradeError {
    enum class Kind { Unavailable, Failed, TimedOut };
    Kind kind;
    std::string text;  // "connection upgrade is not available", an I/O error, "deadline has elapsed"
};

class Upgrade;

// The pending upgrade of one request, taken out of it by the handler.
class OnUpgrade {
public:
    OnUpgrade() = default;
    explicit OnUpgrade(std::shared_ptr<Upgrade> state) : state_(std::move(state)) {}

    // Takes the request's pending upgrade (an empty one when it has none).
    static OnUpgrade take(Request& request);

    // Waits until the server has written the 101 answer and hands the connection over, for
    // at most `timeout`. The connection comes only once: a second wait fails.
    boost::asio::awaitable<tl::expected<UpgradedStream, UpgradeError>> wait(std::chrono::milliseconds timeout) const;

private:
    std::shared_ptr<Upgrade> state_;
};

}  // namespace quelm_server
