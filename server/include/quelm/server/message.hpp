// Requests and responses as handlers see them, independent of the wire protocol
// (HTTP/1.1 or HTTP/2) that carried them.
#pragma once

#include <any>
#include <cstddef>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quelm_server {

// One header line. Names are kept in lower case. A sensitive value reaches its peer
// unchanged but is never shown in a log or trace line.
struct HeaderField {
    std::string name;
    std::string value;
    bool sensitive = false;
};

// Header lines in arrival order; names compare without regard to case.
class Headers {
public:
    // The first value of `name`, or nullptr.
    const std::string* find(std::string_view name) const;
    const HeaderField* find_field(std::string_view name) const;
    bool contains(std::string_view name) const { return find_field(name) != nullptr; }
    std::size_t count(std::string_view name) const;

    void add(std::string_view name, std::string value, bool sensitive = false);
    // Replaces every value of `name` by one value.
    void set(std::string_view name, std::string value, bool sensitive = false);
    void remove(std::string_view name);
    // Marks every value of `name` sensitive; an absent header is skipped.
    void mark_sensitive(std::string_view name);

    auto begin() const { return fields_.begin(); }
    auto end() const { return fields_.end(); }
    std::size_t size() const { return fields_.size(); }
    bool empty() const { return fields_.empty(); }

private:
    std::vector<HeaderField> fields_;
};

bool iequals(std::string_view a, std::string_view b);

class Upgrade;      // quelm/server/upgrade.hpp
class PendingBody;  // quelm/server/handler.hpp

// Per-request values keyed by their type. Storing a second value of a type replaces the first.
class Extensions {
public:
    template <typename T>
    void insert(T value) {
        values_[std::type_index(typeid(T))] = std::move(value);
    }
    template <typename T>
    const T* get() const {
        auto it = values_.find(std::type_index(typeid(T)));
        return it == values_.end() ? nullptr : std::any_cast<T>(&it->second);
    }
    template <typename T>
    bool contains() const {
        return values_.count(std::type_index(typeid(T))) != 0;
    }

private:
    std::unordered_map<std::type_index, std::any> values_;
};

struct Request {
    std::string method;   // "GET", "POST", ...
    std::string target;   // the request target as sent: path and optional "?query"
    std::string version;  // "HTTP/1.0", "HTTP/1.1" or "HTTP/2.0"
    Headers headers;
    std::string body;
    // The body was longer than the server keeps; `body` holds nothing then.
    bool body_too_large = false;
    Extensions extensions;
    // Raw (still percent-encoded) values of the matched route's "{name}" segments.
    std::vector<std::pair<std::string, std::string>> path_params;
    // The pending connection upgrade of an HTTP/1 request with an "upgrade" header; see
    // quelm/server/upgrade.hpp.
    std::shared_ptr<Upgrade> upgrade;
    // The body while it is still on its way: the server hands a request to its route's layers
    // on its head, and the body is read just before the route's handler runs. A layer that
    // answers by itself never waits for the body, nor does the server hold it for that answer.
    std::shared_ptr<PendingBody> pending_body;

    std::string_view path() const;
    // The text after "?", or empty.
    std::string_view query() const;
};

// A response body: text of its own, or bytes kept elsewhere (a document built once, embedded
// files) that every answer sends without a copy. Reads as a std::string_view.
class Body {
public:
    Body() = default;
    Body(std::string text) : owned_(std::move(text)) {}
    Body(const char* text) : owned_(text) {}
    Body(std::string_view text) : owned_(text) {}

    // The text `text` points at, shared by every body made from it.
    static Body shared(std::shared_ptr<const std::string> text);
    // Bytes that outlive every response (static storage).
    static Body borrowed(std::string_view bytes);

    std::string_view view() const { return outside_ ? view_ : std::string_view(owned_); }
    operator std::string_view() const { return view(); }
    const char* data() const { return view().data(); }
    std::size_t size() const { return view().size(); }
    bool empty() const { return view().empty(); }
    const char* begin() const { return data(); }
    const char* end() const { return data() + size(); }

    friend bool operator==(const Body& a, const Body& b) { return a.view() == b.view(); }
    friend bool operator==(const Body& a, std::string_view b) { return a.view() == b; }
    friend bool operator==(const Body& a, const std::string& b) { return a.view() == b; }
    friend bool operator==(const Body& a, const char* b) { return a.view() == b; }

private:
    std::string owned_;
    std::shared_ptr<const std::string> keep_;  // holds the shared text alive
    std::string_view view_;                    // the bytes kept elsewhere, with `outside_`
    bool outside_ = false;
};

std::ostream& operator<<(std::ostream& out, const Body& body);

struct Response {
    int status = 200;
    Headers headers;
    Body body;

    // A bare status with an empty body and no headers.
    static Response empty(int status);
    // A "text/plain; charset=utf-8" answer.
    static Response text(int status, Body body);
    static Response json(int status, Body body);
    static Response with_type(int status, std::string_view content_type, Body body);
};

// The standard reason phrase of a status ("Not Found"), or "" when unknown.
std::string_view reason_phrase(int status);

}  // namespace quelm_server
