// The failures of the proxy's handlers and their HTTP answers.
#pragma once

#include <quelm/server/message.hpp>

#include <string>
#include <string_view>

namespace quelm_vnc_proxy {

inline constexpr std::string_view kTarget = "quelm_vnc_proxy";

class VncError {
public:
    enum class Kind { VeNotFound, VeNotRunning, NodeNotFound, InvalidToken, Database, WebSocket, Internal, MissingWebSocketKey };

    static VncError ve_not_found() { return VncError(Kind::VeNotFound); }
    static VncError ve_not_running() { return VncError(Kind::VeNotRunning); }
    static VncError node_not_found() { return VncError(Kind::NodeNotFound); }
    static VncError invalid_token() { return VncError(Kind::InvalidToken); }
    static VncError database(std::string detail) { return VncError(Kind::Database, std::move(detail)); }
    static VncError websocket(std::string detail) { return VncError(Kind::WebSocket, std::move(detail)); }
    static VncError internal(std::string detail) { return VncError(Kind::Internal, std::move(detail)); }
    static VncError missing_websocket_key() { return VncError(Kind::MissingWebSocketKey); }

    Kind kind() const { return kind_; }
    // "Database error: <detail>", "VE not found", ...
    std::string display() const;
    // The status and the plain-text body; a wrapped detail never reaches the client.
    quelm_server::Response into_response() const;

private:
    explicit VncError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}
    Kind kind_;
    std::string detail_;
};

}  // namespace quelm_vnc_proxy
