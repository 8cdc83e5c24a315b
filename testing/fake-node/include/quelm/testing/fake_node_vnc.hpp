// The fake node agent's VNC WebSocket endpoint "/v1/vnc/{id}", on Beast's websocket stream
// (an implementation independent of the proxy's own codec; permessage-deflate is never
// accepted). Each connection takes the behaviour queued for it, or the default one:
//
//   {"mode": "rfb"}     RFB 3.8 with security None and a 64x48 true-colour screen; a
//                       non-incremental update request is answered by one Raw rectangle
//                       ("name", "color": [r, g, b] optional; see set_screen_names)
//   {"mode": "echo"}    every data message sent back as it came
//   {"mode": "source", "bytes": N, "message_size": S, "frame_size": F, "ping_between": true}
//                       N patterned bytes (source_byte) in S-byte messages, each sent in
//                       F-byte frames with a ping between the fragments when asked
//   {"mode": "stall"}   accepted, then neither read nor written
// Faults: "refuse_status": N (an HTTP answer instead of the switch), "never_answer": true,
// "answer_extension": "...", "answer_subprotocol": "..." (a 101 naming them),
// "close_code": N with "close_after_ms" (the node closes). "once": true queues the
// behaviour for the next connection only; otherwise it becomes the default.
#pragma once

#include "quelm/testing/fake_node.hpp"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace quelm_testing::fake_node {

// The SHA-256 of `data` in lower-case hexadecimal, as the records write it.
std::string sha256_hex(std::string_view data);

// Byte `i` of a source mode's stream.
inline unsigned char source_byte(std::uint64_t i) { return static_cast<unsigned char>((i * 131 + i / 251) & 0xff); }

// The stream repeats after this many bytes (131 * 256 and 256 are both 0 modulo 256).
inline constexpr std::size_t kSourcePeriod = 251 * 256;

// Bytes [at, at + out.size()) of the stream, copied from one period of it in blocks.
void source_bytes(std::uint64_t at, std::span<char> out);

// The index in `data` of the first byte that differs from the stream's bytes from `at` on,
// compared in blocks; nothing when all match.
std::optional<std::size_t> source_mismatch(std::uint64_t at, std::string_view data);

// Takes over an accepted connection (its descriptor) that another server on the same port
// speaks.
using HandOver = std::function<void(int fd)>;

// The name of the VE with this id, or nothing.
using ScreenNames = std::function<std::optional<std::string>(const std::string& ve_id)>;

class VncServer {
public:
    // Serves on 127.0.0.1:`port` (0: any free port), with TLS when `tls` is given. With
    // `http2` (plaintext only), a connection that opens with the HTTP/2 preface is handed to it,
    // so that the port serves the agent's gRPC as well, as a real agent's one address does.
    static tl::expected<std::unique_ptr<VncServer>, std::string> start(int port, const std::optional<TlsOptions>& tls,
                                                                      HandOver http2 = {});
    ~VncServer();
    int port() const;

    // A behaviour as described above; an error text for a malformed one. {"reset": true}
    // clears the queue, the default and the records.
    tl::expected<void, std::string> set_behaviour(const nlohmann::json& behaviour);

    // With names, an "rfb" connection without a scripted "name" to a VE they know of shows a
    // screen with the VE's name in large letters (white on dark blue, the size the name
    // takes), and the VE's name as the desktop's name.
    void set_screen_names(ScreenNames names);

    // One record per connection, in arrival order: {"target", "headers": [[name, value]],
    // "messages": [{"kind", "length", "sha256"}], "rfb": [message names], "closes":
    // [{"code", "reason"}], "tcp_end": bool, "bytes_written": n, "client_subject": the common
    // name of the client's certificate ("" without one)}.
    nlohmann::json connections() const;

    struct Impl;

private:
    explicit VncServer(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace quelm_testing::fake_node
