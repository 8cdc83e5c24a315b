// The HTTP/JSON control port of the fake node agent, and a small client for it.
//
//   GET    /health       {"grpc_port": N, "node_id": "..."}
//   GET    /calls        {"calls": [{"method", "metadata": {...}, "request": {...}}]}
//   DELETE /calls        clears the call log
//   GET    /subscribers  {"subscribers": ["controller-1", ...]}
//   GET    /records      the VEs and VNs the node keeps (--keep-records), as a protocol.State
//   POST   /events       body: a StateEvent as protobuf JSON; ?subscriber=ID limits the
//                        receivers; answers {"delivered": n}
//   POST   /streams/end  body (optional): {"code": n, "message": "..."}; ?subscriber=ID ends only
//                        that subscriber's streams
//   POST   /tasks        body: {"uuid", "state", "result", "message"} or {"uuid", "not_found": true}
//   POST   /behaviours   body: {"method": "StartVe" | "GetTask" | "*", "code", "message",
//                        "response": {...}, "delay_ms", "no_message": bool, "raw_response": "text",
//                        "initial_metadata": {...}, "trailing_metadata": {...}},
//                        or {"auto_complete": {"delay_ms": n, "message": "..."}} (null turns it off),
//                        or {"refuse_subscriptions": {"code": n, "message": "..."}} (null turns it off),
//                        or {"reset": true}
//   POST   /vnc/behaviours, GET /vnc/connections   the VNC endpoint (fake_node_vnc.hpp),
//                        when the program serves one
// Errors answer 400 with {"error": "..."}.
#pragma once

#include "quelm/testing/fake_node.hpp"

#include <tl/expected.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quelm_testing::fake_node {

struct HttpReply;

// Further control endpoints: an answer for a method, path and body, or nothing.
using ExtraRoutes = std::function<std::optional<HttpReply>(const std::string& method, std::string_view path,
                                                           const std::string& body)>;

class ControlServer {
public:
    // Serves the control port of `node` on 127.0.0.1:`port` (0: any free port).
    static tl::expected<std::unique_ptr<ControlServer>, std::string> start(FakeNode& node, int port,
                                                                          ExtraRoutes extra = {});
    ~ControlServer();
    int port() const;

    struct Impl;

private:
    explicit ControlServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

struct HttpReply {
    int status = 0;
    std::string body;
};

// One HTTP/1.1 request to 127.0.0.1:`port`.
tl::expected<HttpReply, std::string> control_request(int port, const std::string& method, const std::string& target,
                                                     const std::string& body = {});

}  // namespace quelm_testing::fake_node
