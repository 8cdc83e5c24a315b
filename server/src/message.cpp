/*
 * Supplies the values handlers work with: a header list searched without regard to ASCII case,
 * views of a request target's path and query, bodies that point at bytes stored elsewhere, and
 * ready-made responses. Fields stay in the order they were added, and one name may occur more than
 * once. The text, JSON and typed responses share one builder, so the content type is set in one
 * place. Views and pointers handed out here own nothing and last only as long as what they point
 * into.
 */
#include "quelm/server/message.hpp"

#include <algorithm>
#include <ostream>

#include "quelm/server/handler.hpp"

namespace quelm_server {

namespace {
// Header names are ASCII tokens: only A-Z change.
char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lower_ascii(c);
    return out;
}
}  // namespace

bool iequals(std::string_view a, std::string_view b) {
    // Lengths are compared first, so the loop can index both views with one counter.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
    return true;
}

const HeaderField* Headers::find_field(std::string_view name) const {
    for (const auto& f : fields_)
        if (iequals(f.name, name)) return &f;
    return nullptr;
}

// The first field of that name wins. The pointer leads into the field vector, so a later add, set
// or remove can invalidate it.
const std::string* Headers::find(std::string_view name) const {
    const HeaderField* f = find_field(name);
    return f ? &f->value : nullptr;
}

std::size_t Headers::count(std::string_view name) const {
    return static_cast<std::size_t>(std::count_if(
        fields_.begin(), fields_.end(), [&](const HeaderField& f) { return iequals(f.name, name); }));
}

// Appends without looking for an existing field, so repeated names are kept side by side.
void Headers::add(std::string_view name, std::string value, bool sensitive) {
    fields_.push_back(HeaderField{lower(name), std::move(value), sensitive});
}

void Headers::set(std::string_view name, std::string value, bool sensitive) {
    // Every field of that name goes, and the new one lands at the end of the list. `name` must not
    // view a stored field's own name, since it is read again after the removal.
    remove(name);
    add(name, std::move(value), sensitive);
}

void Headers::remove(std::string_view name) {
    fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                                 [&](const HeaderField& f) { return iequals(f.name, name); }),
                  fields_.end());
}

// Reaches only the fields present now; one added later carries the flag given to add.
void Headers::mark_sensitive(std::string_view name) {
    for (auto& f : fields_)
        if (iequals(f.name, name)) f.sensitive = true;
}

std::string_view Request::path() const {
    std::string_view t = target;
    // Without a '?' find gives npos, and substr then keeps the whole target: "/a?x=1" and "/a"
    // both give "/a".
    return t.substr(0, t.find('?'));
}

std::string_view Request::query() const {
    std::string_view t = target;
    auto q = t.find('?');
    // Only the first '?' splits: "/a?x=1?y" gives "x=1?y". "/a" and "/a?" both give an empty view.
    return q == std::string_view::npos ? std::string_view{} : t.substr(q + 1);
}

Response Response::empty(int status) {
    Response r;
    r.status = status;
    return r;
}

Body Body::shared(std::shared_ptr<const std::string> text) {
    Body b;
    // The view is taken before the pointer is moved away. It stays valid because the move passes
    // on ownership and leaves the string where it is. A null pointer gives an empty body.
    b.view_ = text ? std::string_view(*text) : std::string_view();
    b.keep_ = std::move(text);
    b.outside_ = true;
    return b;
}

// Nothing here keeps the bytes alive: the caller must hold them for as long as the body is in use.
Body Body::borrowed(std::string_view bytes) {
    Body b;
    b.view_ = bytes;
    b.outside_ = true;
    return b;
}

std::ostream& operator<<(std::ostream& out, const Body& body) { return out << body.view(); }

Response Response::with_type(int status, std::string_view content_type, Body body) {
    Response r;
    r.status = status;
    r.headers.add("content-type", std::string(content_type));
    r.body = std::move(body);
    return r;
}

Response Response::text(int status, Body body) {
    return with_type(status, "text/plain; charset=utf-8", std::move(body));
}

Response Response::json(int status, Body body) {
    return with_type(status, "application/json", std::move(body));
}

std::string_view reason_phrase(int status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 413: return "Payload Too Large";
        case 415: return "Unsupported Media Type";
        case 422: return "Unprocessable Entity";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        // An unlisted status gives an empty phrase, which callers must be able to handle.
        default: return "";
    }
}

// The layer's own coroutine is the handler's: no frame of its own per request. Both functions
// live in the returned handler, which outlives every request it serves.
Handler wrap(Middleware layer, Handler inner) {
    return [layer = std::move(layer), inner = std::move(inner)](Request request) -> boost::asio::awaitable<Response> {
        return layer(std::move(request), inner);
    };
}

}  // namespace quelm_server
