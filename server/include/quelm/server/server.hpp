// The HTTP server: HTTP/1.1 or cleartext HTTP/2 (prior knowledge), chosen per connection
// by the first bytes the client sends, on a listening TCP or Unix socket.
//
// Stop: once the shutdown operation completes, no connection is accepted any more, idle
// keep-alive connections are closed at once, requests in progress get `drain_timeout`
// to finish and are cut off after that; then `serve` returns.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <chrono>
#include <memory>
#include <system_error>

#include "quelm/server/router.hpp"

namespace quelm_server {

struct ServerOptions {
    // A request's head and body must arrive within this of its first byte; a connection that
    // waits this long for a request, and an HTTP/2 connection that has none in progress and
    // has completed none for this long, is closed.
    std::chrono::milliseconds head_timeout{30000};
    std::chrono::milliseconds drain_timeout{30000};   // in-flight requests at stop
    std::size_t max_head_bytes = 64 * 1024;           // larger heads are answered 431
    std::size_t max_body_bytes = 2 * 1024 * 1024;     // longer bodies are not kept
    // Everything held for requests at once (the heads being read, HTTP/2's decoded header
    // lists and header tables, the bodies until their handler has finished), over all
    // connections and per connection. Past the process's bound new requests are refused
    // (503 on HTTP/1, the stream refused on HTTP/2) while those in progress keep their share;
    // past its own bound an HTTP/2 connection is refused new streams, an HTTP/1 one answered
    // 503 and closed.
    std::size_t max_held_bytes = 64 * 1024 * 1024;
    std::size_t max_connection_held_bytes = 8 * 1024 * 1024;
    // An answer that the peer takes none of for this long ends its connection (HTTP/1) or
    // its stream (HTTP/2; the connection too when nothing else of it moves).
    std::chrono::milliseconds write_timeout{30000};
};

// A listening socket handed over by its owner.
struct ListenSocket {
    enum class Kind { Tcp, Unix };
    Kind kind;
    int fd;  // listening descriptor; the server takes ownership
};

class Server {
public:
    explicit Server(Router router, ServerOptions options = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Serves `socket` until `shutdown` completes, then stops as described above. Fails
    // only with an I/O error of the listening socket.
    boost::asio::awaitable<tl::expected<void, std::error_code>> serve(
        ListenSocket socket, boost::asio::awaitable<void> shutdown);

    struct Impl;  // shared with the connections of the implementation

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace quelm_server
