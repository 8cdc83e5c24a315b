// Handlers and middleware: asynchronous functions from a request to a response.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>

#include "quelm/server/message.hpp"

namespace quelm_server {

using Handler = std::function<boost::asio::awaitable<Response>(Request)>;

// A step wrapped around a handler: it may answer by itself or call `next`.
using Middleware = std::function<boost::asio::awaitable<Response>(Request, const Handler& next)>;

// The server's side of a request body still to be read.
class PendingBody {
public:
    virtual ~PendingBody() = default;
    // Reads the rest of the body into `request` ("body", "body_too_large"); on failure the
    // status the server answers with by itself (the handler's answer is not sent then).
    virtual boost::asio::awaitable<std::optional<int>> read(Request& request) = 0;
};

// `inner` wrapped in `layer`; the result owns copies of both.
Handler wrap(Middleware layer, Handler inner);

}  // namespace quelm_server
