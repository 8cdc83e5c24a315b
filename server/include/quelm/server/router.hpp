// Route table: paths of literal and "{name}" segments, one handler per method; a last
// segment "{*name}" takes the rest of the path.
//
// Dispatch: a path matches only in full, each "{name}" takes exactly one non-empty
// segment, a literal segment wins over a parameter where both fit, and "{*name}" takes
// whatever the others leave after its "/" (slashes and an empty rest included) as one
// raw parameter value. A path that matches
// no route is answered 404 with an empty body without passing any layer; a matched
// path without a handler for the method is answered 405 with an "Allow" header (HEAD
// listed wherever GET is), inside the layers applied to that path. HEAD is answered by
// the GET handler; the server sends no body for it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quelm/server/handler.hpp"

namespace quelm_server {

class Router {
public:
    Router();
    ~Router();
    Router(Router&&) noexcept;
    Router& operator=(Router&&) noexcept;
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

    // Adds `handler` for `method` at `path` ("/nodes/{node_id}"); a path already present
    // gains the method.
    Router& route(std::string_view method, std::string_view path, Handler handler);
    // The same behind `layers` (the first outermost), which wrap this method's handler alone
    // and see the request on its head: its body is read only once they have passed it on.
    Router& route(std::string_view method, std::string_view path, const std::vector<Middleware>& layers,
                  Handler handler);
    // Wraps every handler and every 405 answer of the routes present so far in `layer`.
    Router& layer(const Middleware& layer);
    // Takes over every route of `other`.
    Router& merge(Router other);
    // Takes over every route of `other` with `prefix` ("/v1") put in front of its path.
    Router& nest(std::string_view prefix, Router other);

    // Answers one request. Must not be called while routes are still being added.
    boost::asio::awaitable<Response> handle(Request request) const;

    // The path templates, in the order they were first added.
    std::vector<std::string> paths() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quelm_server
