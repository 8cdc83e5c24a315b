// Handlers and middleware: asynchronous functions from a request to a response.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>

#include "quelm/server/message.hpp"

namespace quelm_server {

using Handler = std::function<boost::asio::awaitable<Response>(Request)>;

// A step wrapped around a handler: it may answer by itself or call `next`.
using Middleware = std::function<boost::asio::awaitable<Response>(Request, const Handler& next)>;

// `inner` wrapped in `layer`; the result owns copies of both.
Handler wrap(Middleware layer, Handler inner);

}  // namespace quelm_server
