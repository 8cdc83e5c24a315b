// Dispatch rules of the route table, and the path-parameter conversions.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "http_run_sync.hpp"
#include "quelm/server/extract.hpp"
#include "quelm/server/router.hpp"

namespace quelm_server::testing {
namespace {

// Drives route tables in process: a request built by hand goes through Router::handle, and
// run_sync waits for the answer. Handlers made here answer with their own name and the path
// parameters they were given, so a body shows both which route was chosen and what it captured,
// while marking layers leave an "x-layer" header that shows which layers the answer passed. The
// path-parameter conversions are tested without a router, on requests that carry a single raw
// parameter.
Handler named(std::string name) {
    return [name](Request req) -> boost::asio::awaitable<Response> {
        std::string body = name;
        for (const auto& [k, v] : req.path_params) body += " " + k + "=" + v;
        co_return Response::text(200, body);
    };
}

// Adds "x-layer" to every answer it wraps.
Middleware marking_layer(std::string mark) {
    // The mark is added after the inner call returns, so with nested layers the innermost mark
    // comes first. The captured text lives in the lambda object and not in the coroutine, so the
    // router holding the layer must outlive the call; here each call is run to its end while the
    // router still exists.
    return [mark](Request req, const Handler& next) -> boost::asio::awaitable<Response> {
        Response r = co_await next(std::move(req));
        r.headers.add("x-layer", mark);
        co_return r;
    };
}

// The table mixes literals and parameters at the same depth, such as `vns/create` beside
// `vns/{name}`, so that precedence can be tested.
Router api_table() {
    Router api;
    api.route("GET", "/nodes", named("list_nodes"))
        .route("GET", "/nodes/{node_id}", named("get_node"))
        .route("POST", "/nodes", named("create_node"))
        .route("DELETE", "/nodes/{node_id}", named("delete_node"))
        .route("GET", "/nodes/{node_id}/vns/{name}", named("get_node_vn"))
        .route("POST", "/nodes/{node_id}/vns/create", named("create_node_vn"))
        .route("POST", "/nodes/{node_id}/vns/{vn_name}/delete", named("delete_node_vn"))
        .route("PATCH", "/vn-templates/{id}", named("update_vn_template"));
    // The layer is put on `api` before it is nested, so it covers the "/v1" routes and leaves "/"
    // and "/dashboard" without a mark.
    api.layer(marking_layer("api"));
    Router app;
    app.route("GET", "/", named("dashboard"));
    app.nest("/v1", std::move(api));
    app.route("GET", "/dashboard", named("dashboard"));
    return app;
}

// The target may carry a query, as in "/v1/nodes?limit=3"; splitting it off is left to the router.
Response call(const Router& r, std::string method, std::string target) {
    Request req;
    req.method = std::move(method);
    req.target = std::move(target);
    return run_sync(r.handle(std::move(req)));
}

TEST(Router, DispatchTable) {
    Router app = api_table();
    struct Row {
        const char* method;
        const char* target;
        int status;
        const char* body;    // expected body, or the expected Allow for 405
        bool layered;        // the answer passed the "/v1" layer
    };
    // HEAD is served by the GET handler and listed right after GET in Allow, which otherwise
    // follows the order of registration. A path that matches with the wrong method still passes
    // the layer with its 405, while a path that matches nothing does not. Parameters keep their
    // escapes (`a%2Fb` stays one segment) and do not match an empty segment, hence the 404 for
    // "/v1/nodes/".
    const Row rows[] = {
        {"GET", "/v1/nodes", 200, "list_nodes", true},
        {"POST", "/v1/nodes", 200, "create_node", true},
        {"HEAD", "/v1/nodes", 200, "list_nodes", true},
        {"PUT", "/v1/nodes", 405, "GET,HEAD,POST", true},
        {"GET", "/v1/nodes?limit=3", 200, "list_nodes", true},
        {"GET", "/v1/nodes/n1", 200, "get_node node_id=n1", true},
        {"OPTIONS", "/v1/nodes/n1", 405, "GET,HEAD,DELETE", true},
        {"GET", "/v1/nodes/n%201/vns/a%2Fb", 200, "get_node_vn node_id=n%201 name=a%2Fb", true},
        // literal before parameter: "create" never reaches get_node_vn
        {"GET", "/v1/nodes/n1/vns/create", 405, "POST", true},
        {"POST", "/v1/nodes/n1/vns/create", 200, "create_node_vn node_id=n1", true},
        {"POST", "/v1/nodes/n1/vns/x/delete", 200, "delete_node_vn node_id=n1 vn_name=x", true},
        {"PUT", "/v1/vn-templates/abc", 405, "PATCH", true},
        // no match at all: 404, empty, outside every layer
        {"GET", "/v1/nodes/", 404, "", false},
        {"GET", "/v1", 404, "", false},
        {"GET", "/v1/", 404, "", false},
        {"GET", "/v1/nothing-here", 404, "", false},
        {"GET", "/v1/nodes//vns/x", 404, "", false},
        {"GET", "/nope", 404, "", false},
        {"GET", "/", 200, "dashboard", false},
        {"GET", "/dashboard", 200, "dashboard", false},
        {"POST", "/dashboard", 405, "GET,HEAD", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.method) + " " + row.target);
        Response r = call(app, row.method, row.target);
        EXPECT_EQ(r.status, row.status);
        if (row.status == 405) {
            // The pointer is checked first because the next line dereferences it.
            ASSERT_NE(r.headers.find("allow"), nullptr);
            EXPECT_EQ(*r.headers.find("allow"), row.body);
            EXPECT_EQ(r.body, "");
        } else {
            EXPECT_EQ(r.body, row.body);
        }
        EXPECT_EQ(r.headers.contains("x-layer"), row.layered);
    }
}

TEST(Router, LaterMethodsJoinAnExistingPathAndItsAllowList) {
    Router app;
    app.route("GET", "/x", named("get")).layer(marking_layer("a"));
    Router more;
    more.route("DELETE", "/x", named("delete"));
    // Merging adds no prefix, so both routers hold "/x" and its methods end up in one entry: PUT
    // is then refused with GET, HEAD and the merged DELETE in Allow.
    app.merge(std::move(more));
    Response r = call(app, "PUT", "/x");
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(*r.headers.find("allow"), "GET,HEAD,DELETE");
    EXPECT_EQ(call(app, "DELETE", "/x").body, "delete");
}

// A body still to come, counting its reads.
class CountedBody final : public PendingBody {
public:
    explicit CountedBody(int& reads) : reads_(reads) {}
    // Fills in the body the way a real read would; the empty result lets the request go on to the
    // handler, as the 200 for "/passed" shows.
    boost::asio::awaitable<std::optional<int>> read(Request& request) override {
        ++reads_;
        request.body = "whole";
        co_return std::nullopt;
    }

private:
    // A reference, because the request and this body are moved into the router while the test
    // reads the count afterwards; the counter must outlive the body.
    int& reads_;
};

TEST(Router, ARoutesOwnLayersSeeTheHeadAndTheBodyIsReadOnlyWhenTheyPassItOn) {
    // Never calls `next`, so neither the handler nor the reading of the body behind it takes
    // place.
    const Middleware refuse = [](Request, const Handler&) -> boost::asio::awaitable<Response> {
        co_return Response::empty(401);
    };
    const Handler echo = [](Request req) -> boost::asio::awaitable<Response> {
        co_return Response::text(200, req.body);
    };
    Router app;
    // Both routes share the echo handler, so the differences in reads, status and body come from
    // the layers alone.
    app.route("POST", "/refused", {marking_layer("outer"), refuse}, echo)
        .route("POST", "/passed", {marking_layer("outer"), marking_layer("inner")}, echo);
    for (const char* path : {"/refused", "/passed"}) {
        SCOPED_TRACE(path);
        int reads = 0;
        Request req;
        req.method = "POST";
        req.target = path;
        req.pending_body = std::make_shared<CountedBody>(reads);
        Response r = run_sync(app.handle(std::move(req)));
        const bool passed = std::string_view(path) == "/passed";
        EXPECT_EQ(reads, passed ? 1 : 0);
        EXPECT_EQ(r.status, passed ? 200 : 401);
        EXPECT_EQ(r.body, passed ? "whole" : "");
        // The layers run in the order given, the first outermost.
        std::vector<std::string> marks;
        // Each layer adds a header of the same name, so the whole list is walked; find() gives a
        // single value.
        for (const auto& h : r.headers)
            if (h.name == "x-layer") marks.push_back(h.value);
        // Marks are added on the way out. The refused request still carries "outer", since that
        // layer wraps the refusing one and sees its 401 as an ordinary answer.
        EXPECT_EQ(marks, passed ? std::vector<std::string>({"inner", "outer"}) : std::vector<std::string>({"outer"}));
    }
}

TEST(Router, RestOfPathSegmentTakesWhatTheOtherRoutesLeave) {
    Router app;
    // The catch-all is registered first on purpose: the more specific routes still win, so
    // precedence does not come from the order of registration.
    app.route("GET", "/vnc/{*path}", named("files"))
        .route("GET", "/vnc/exact", named("exact"))
        .route("GET", "/vnc/by/{id}", named("by_id"))
        .route("GET", "/v1/vnc/{ve_id}", named("socket"));
    struct Row {
        const char* target;
        int status;
        const char* body;
    };
    // The catch-all may capture nothing ("/vnc/") but needs the slash, so "/vnc" is a 404. It also
    // takes over when a more specific route fails later on: "/vnc/by/" has no id for `{id}` and
    // becomes `path=by/`. "/v1/vnc/" has no such fallback and is a 404.
    const Row rows[] = {
        {"/vnc/", 200, "files path="},
        {"/vnc/vnc.html?x=1", 200, "files path=vnc.html"},
        {"/vnc/app/images/a%20b.png", 200, "files path=app/images/a%20b.png"},
        {"/vnc//double/", 200, "files path=/double/"},
        {"/vnc/exact", 200, "exact"},
        {"/vnc/exact/more", 200, "files path=exact/more"},
        {"/vnc/by/7", 200, "by_id id=7"},
        {"/vnc/by/7/x", 200, "files path=by/7/x"},
        {"/vnc/by/", 200, "files path=by/"},
        {"/vnc", 404, ""},
        {"/v1/vnc/websockify", 200, "socket ve_id=websockify"},
        {"/v1/vnc/", 404, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.target);
        Response r = call(app, "GET", row.target);
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.body, row.body);
    }
    // The path matches the catch-all, which has only GET, so the answer is 405 and not 404.
    EXPECT_EQ(call(app, "POST", "/vnc/x").status, 405);
}

// The value is stored as the path would carry it, still escaped; decoding is the extractor's work.
Request with_param(std::string name, std::string raw) {
    Request req;
    req.path_params.emplace_back(std::move(name), std::move(raw));
    return req;
}

TEST(PathExtract, Conversions) {
    struct Row {
        const char* raw;
        // Empty means the value is refused with a 400.
        std::optional<std::uint32_t> u32;
    };
    // Escapes are decoded before the number is read, so `%37` is 7. One leading plus and leading
    // zeros are allowed, a second plus or a space is not, and 4294967295 is the largest value that
    // fits in 32 bits.
    const Row rows[] = {{"7", 7u},         {"+3", 3u},       {"003", 3u},  {"4294967295", 4294967295u},
                        {"4294967296", {}}, {"seven", {}},    {"-1", {}},   {"+", {}},
                        {"1.0", {}},        {" 1", {}},       {"%37", 7u},  {"++1", {}}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.raw);
        auto v = extract::path_u32(with_param("disk_id", row.raw), "disk_id");
        if (row.u32) {
            ASSERT_TRUE(v);
            EXPECT_EQ(*v, *row.u32);
        } else {
            ASSERT_FALSE(v);
            EXPECT_EQ(v.error().status, 400);
            EXPECT_EQ(*v.error().headers.find("content-type"), "text/plain; charset=utf-8");
        }
    }
    EXPECT_EQ(extract::path_u32(with_param("disk_id", "seven"), "disk_id").error().body,
              "Invalid URL: Cannot parse `disk_id` with value `seven` to a `u32`");

    // `%2F` becomes a slash inside the value, which is possible because the router matches
    // segments while they are still escaped.
    EXPECT_EQ(*extract::path_text(with_param("name", "a%20b%2Fc"), "name"), "a b/c");
    EXPECT_EQ(*extract::path_text(with_param("name", "%C3%A9"), "name"), "é");
    // The first three are incomplete or non-hexadecimal escapes; `%FF` and `%C3` decode to bytes
    // that are not valid UTF-8 on their own.
    for (const char* bad : {"%", "%4", "%zz", "%FF", "%C3"}) {
        SCOPED_TRACE(bad);
        auto v = extract::path_text(with_param("name", bad), "name");
        ASSERT_FALSE(v);
        EXPECT_EQ(v.error().status, 400);
    }
}

// A NUL byte names nothing: a text or typed parameter is refused with the value as the path
// carries it, a looked-up key comes back marked so that its route answers "not found".
TEST(PathExtract, NulByteNamesNothing) {
    struct Row {
        const char* raw;
        std::string decoded;
    };
    // Lengths are given because a string built from a plain literal would stop at the first NUL.
    const Row rows[] = {
        {"%00", std::string(1, '\0')}, {"a%00b", std::string("a\0b", 3)}, {"ab%00", std::string("ab\0", 3)}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.raw);
        auto text = extract::path_text(with_param("ve_id", row.raw), "ve_id");
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error().status, 400);
        EXPECT_EQ(text.error().body, std::string("Invalid URL: Cannot parse `ve_id` with value `") + row.raw +
                                         "` to a `String`");
        auto typed = extract::path_u32(with_param("disk_id", row.raw), "disk_id");
        ASSERT_FALSE(typed);
        // The message names `String` and not `u32`: the value is refused as text before it is
        // tried as a number.
        EXPECT_EQ(typed.error().body, std::string("Invalid URL: Cannot parse `disk_id` with value `") + row.raw +
                                          "` to a `String`");

        // Unlike the two extractors above, this one succeeds and keeps the decoded text, NUL
        // included, so a caller must check names_nothing before using it as a key.
        auto key = extract::path_key(with_param("ve_id", row.raw), "ve_id");
        ASSERT_TRUE(key);
        EXPECT_TRUE(key->names_nothing);
        EXPECT_EQ(key->text, row.decoded);
    }
    auto plain = extract::path_key(with_param("ve_id", "a%20b"), "ve_id");
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->names_nothing);
    EXPECT_EQ(plain->text, "a b");
    // A key that does not decode is refused like a text.
    auto bad = extract::path_key(with_param("ve_id", "%FF"), "ve_id");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().body, "Invalid URL: Cannot parse `ve_id` with value `%FF` to a `String`");
}

}  // namespace
}  // namespace quelm_server::testing
