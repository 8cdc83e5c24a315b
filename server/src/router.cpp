/*
 * Finds the handler for a request by method and path pattern. Registration splits a pattern into
 * segments and grows a tree whose nodes point at endpoints; a request's path is split the same way
 * and walked through that tree with backtracking. The endpoint then picks a handler by method or
 * gives its 405 answer, and a path that reaches no endpoint gets a 404. Layers wrap what is
 * registered at that moment, so routes added later are not covered. Nodes hold raw pointers to
 * endpoints, which the router owns and keeps at fixed addresses.
 */
#include "quelm/server/router.hpp"

#include <map>
#include <optional>

namespace quelm_server {

namespace {

std::vector<std::string_view> split_segments(std::string_view path) {
    // "/a/b" -> {"a","b"}; "/" -> {""}; "/a/" -> {"a",""}.
    std::vector<std::string_view> out;
    // Only one leading slash is dropped, so "//a" gives {"","a"}. The results are views into the
    // caller's string.
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    std::size_t start = 0;
    while (true) {
        auto slash = path.find('/', start);
        if (slash == std::string_view::npos) {
            out.push_back(path.substr(start));
            break;
        }
        out.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return out;
}

bool is_param(std::string_view segment) {
    // "{}" has no name and so counts as a literal segment.
    return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

// "{*name}": the rest of the path from this segment on.
bool is_rest(std::string_view segment) { return is_param(segment) && segment[1] == '*' && segment.size() > 3; }

// The route's handler, run once the request's body is whole.
Handler after_body(Handler handler) {
    auto shared = std::make_shared<const Handler>(std::move(handler));
    return [shared](Request request) -> boost::asio::awaitable<Response> {
        // Without a pending body the handler's own awaitable is returned, which saves a coroutine
        // frame.
        if (!request.pending_body) return (*shared)(std::move(request));
        // The handler and request are passed as parameters because those are stored in the
        // coroutine's frame, whereas captures would vanish with this temporary lambda.
        return [](std::shared_ptr<const Handler> handler, Request request) -> boost::asio::awaitable<Response> {
            const std::shared_ptr<PendingBody> pending = std::move(request.pending_body);
            auto reading = pending->read(request);
            // A value from the read is the status to refuse with, and the handler is then not run.
            if (const std::optional<int> refused = co_await std::move(reading)) co_return Response::empty(*refused);
            auto handling = (*handler)(std::move(request));
            co_return co_await std::move(handling);
        }(shared, std::move(request));
    };
}

}  // namespace

struct Endpoint {
    std::string path;
    std::vector<std::string> param_names;
    std::vector<std::pair<std::string, Handler>> methods;  // in registration order
    // The 405 handler holds this same string, so updates must write into it and not replace the
    // pointer.
    std::shared_ptr<std::string> allow = std::make_shared<std::string>();
    Handler not_allowed;

    // GET brings HEAD along unless HEAD has its own handler: GET then POST gives "GET,HEAD,POST".
    void refresh_allow() {
        std::string text;
        for (const auto& [method, handler] : methods) {
            if (!text.empty()) text += ',';
            text += method;
            if (method == "GET") {
                bool has_head = false;
                for (const auto& m : methods) has_head |= m.first == "HEAD";
                if (!has_head) text += ",HEAD";
            }
        }
        *allow = std::move(text);
    }

    // The first registration of a method wins. HEAD falls back to GET, and the recursion ends
    // there.
    const Handler* handler_for(std::string_view method) const {
        for (const auto& m : methods)
            if (m.first == method) return &m.second;
        if (method == "HEAD") return handler_for("GET");
        return nullptr;
    }
};

struct Node {
    // std::less<> allows a lookup by string_view without building a string.
    std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
    std::unique_ptr<Node> param;
    Endpoint* rest = nullptr;  // a "{*name}" route ending here
    Endpoint* endpoint = nullptr;
};

struct Router::Impl {
    std::vector<std::unique_ptr<Endpoint>> endpoints;
    Node root;

    // Patterns are compared as text, while nodes hold no parameter names. "/u/{id}" and
    // "/u/{name}" are thus two endpoints meeting at one node, which points at the later one.
    Endpoint& endpoint_for(std::string path) {
        for (auto& e : endpoints)
            if (e->path == path) return *e;
        auto e = std::make_unique<Endpoint>();
        e->path = std::move(path);
        Node* node = &root;
        for (std::string_view seg : split_segments(e->path)) {
            // Tested before is_param, which would also accept "{*name}". For "{*path}", substr(2,
            // 4) gives "path"; segments after it are ignored.
            if (is_rest(seg)) {
                e->param_names.emplace_back(seg.substr(2, seg.size() - 3));
                node->rest = e.get();
                node = nullptr;
                break;
            }
            if (is_param(seg)) {
                e->param_names.emplace_back(seg.substr(1, seg.size() - 2));
                if (!node->param) node->param = std::make_unique<Node>();
                node = node->param.get();
            } else {
                auto it = node->literals.find(seg);
                if (it == node->literals.end())
                    it = node->literals.emplace(std::string(seg), std::make_unique<Node>()).first;
                node = it->second.get();
            }
        }
        if (node) node->endpoint = e.get();
        std::shared_ptr<std::string> allow = e->allow;
        e->not_allowed = [allow](Request) -> boost::asio::awaitable<Response> {
            Response r = Response::empty(405);
            r.headers.add("allow", *allow);
            co_return r;
        };
        // Moving the unique_ptr leaves the endpoint at its address, so the pointers already in the
        // nodes stay valid.
        endpoints.push_back(std::move(e));
        return *endpoints.back();
    }

    // The endpoint for segments `i` on, with the parameter values taken on the way. A rest
    // segment takes whatever is left (empty included), after every other way has failed.
    static const Endpoint* match(const Node* node, const std::vector<std::string_view>& segs, std::size_t i,
                                 std::vector<std::string_view>& values) {
        // This may be null, which sends the caller on to its next choice. "/files" does not reach
        // "/files/{*p}", but "/files/" does, with an empty value.
        if (i == segs.size()) return node->endpoint;
        // Literals go first, yet a dead end falls back: with "/u/me/x" and "/u/{id}/y", the path
        // "/u/me/y" tries "me", fails, then matches with id "me".
        if (auto it = node->literals.find(segs[i]); it != node->literals.end()) {
            if (const Endpoint* e = match(it->second.get(), segs, i + 1, values)) return e;
        }
        if (node->param && !segs[i].empty()) {
            values.push_back(segs[i]);
            if (const Endpoint* e = match(node->param.get(), segs, i + 1, values)) return e;
            // Deeper failed attempts have removed their own values, so this drops just the one
            // pushed above.
            values.pop_back();
        }
        if (node->rest) {
            // The segments are views into one path: the rest runs from segment i to the end.
            const std::string_view last = segs.back();
            values.emplace_back(segs[i].data(), static_cast<std::size_t>(last.data() + last.size() - segs[i].data()));
            return node->rest;
        }
        return nullptr;
    }
};

Router::Router() : impl_(std::make_unique<Impl>()) {}
// Defaulted here, where Impl is complete, as unique_ptr needs that to delete it.
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

Router& Router::route(std::string_view method, std::string_view path, Handler handler) {
    return route(method, path, {}, std::move(handler));
}

Router& Router::route(std::string_view method, std::string_view path, const std::vector<Middleware>& layers,
                      Handler handler) {
    Handler wrapped = after_body(std::move(handler));
    // Wrapped from the last to the first, so layers {A, B} give A(B(handler)) and A sees the
    // request first. Body reading is innermost, so a layer can answer before the body is read.
    for (auto it = layers.rbegin(); it != layers.rend(); ++it) wrapped = wrap(*it, std::move(wrapped));
    Endpoint& e = impl_->endpoint_for(std::string(path));
    e.methods.emplace_back(std::string(method), std::move(wrapped));
    e.refresh_allow();
    return *this;
}

// Wraps the 405 answers too, but not the 404. A later call ends up outside earlier ones.
Router& Router::layer(const Middleware& layer) {
    for (auto& e : impl_->endpoints) {
        for (auto& m : e->methods) m.second = wrap(layer, std::move(m.second));
        e->not_allowed = wrap(layer, std::move(e->not_allowed));
    }
    return *this;
}

Router& Router::merge(Router other) { return nest("", std::move(other)); }

Router& Router::nest(std::string_view prefix, Router other) {
    for (auto& theirs : other.impl_->endpoints) {
        // Plain concatenation: "/api" with "/users" gives "/api/users", and with "/" gives
        // "/api/", which does not match "/api".
        std::string path = std::string(prefix) + theirs->path;
        Endpoint& e = impl_->endpoint_for(path);
        // Read before the methods are moved in: an endpoint without methods was just created for
        // this path.
        bool fresh = e.methods.empty();
        for (auto& m : theirs->methods) e.methods.push_back(std::move(m));
        e.refresh_allow();
        // The 405 answer keeps the layers it was given in its own router; its Allow
        // text is the merged one.
        if (fresh) {
            std::shared_ptr<std::string> theirs_allow = theirs->allow;
            *theirs_allow = *e.allow;
            // The moved 405 handler reads their string, so this endpoint adopts it and later
            // refreshes still reach that handler.
            e.allow = theirs_allow;
            e.not_allowed = std::move(theirs->not_allowed);
        }
    }
    return *this;
}

std::vector<std::string> Router::paths() const {
    std::vector<std::string> out;
    for (const auto& e : impl_->endpoints) out.push_back(e->path);
    return out;
}

// No coroutine of its own: the answer is the chosen handler's awaitable, which owns the request.
boost::asio::awaitable<Response> Router::handle(Request request) const {
    static const Handler not_found = [](Request) -> boost::asio::awaitable<Response> {
        co_return Response::empty(404);
    };
    auto segs = split_segments(request.path());
    std::vector<std::string_view> values;
    const Endpoint* found = Impl::match(&impl_->root, segs, 0, values);
    if (!found) return not_found(std::move(request));
    const Endpoint& e = *found;
    request.path_params.clear();
    for (std::size_t i = 0; i < values.size() && i < e.param_names.size(); ++i)
        request.path_params.emplace_back(e.param_names[i], std::string(values[i]));
    const Handler* h = e.handler_for(request.method);
    return (h ? *h : e.not_allowed)(std::move(request));
}

}  // namespace quelm_server
