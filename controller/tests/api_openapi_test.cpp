// The OpenAPI document, its common errors, the documentation routes and the dashboard page.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <quelm_swagger_ui.hpp>
#include <quelm_web_pages.hpp>

#include "../../server/tests/http_run_sync.hpp"
#include "api/openapi.hpp"
#include "http/app.hpp"

namespace quelm_controller::api {
namespace {

using nlohmann::json;
using quelm_server::testing::run_sync;
using testing::HasSubstr;

// Hands the request straight to the router and runs the awaitable to its end, so a test sees
// status, headers and body without a listening server.
quelm_server::Response get(const quelm_server::Router& router, std::string target) {
    quelm_server::Request req;
    req.method = "GET";
    req.target = std::move(target);
    return run_sync(router.handle(std::move(req)));
}

TEST(OpenApiDocument, HeadHasInfoTagsAndAlwaysPresentComponents) {
    json doc = api_doc();
    EXPECT_EQ(doc["openapi"], "3.1.0");
    EXPECT_EQ(doc["info"], json::parse(R"({"title":"QUELM API","version":"0.1.0",
        "description":"A centralized service for managing multiple QUELM nodes.","license":{"name":""}})"));
    std::vector<std::pair<std::string, std::string>> tags;
    for (const auto& t : doc["tags"]) {
        // A tag holds its name and description and no third member such as externalDocs.
        EXPECT_EQ(t.size(), 2u);
        tags.emplace_back(t["name"], t["description"]);
    }
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"nodes", "Node management operations"},
        {"ves", "Virtual environment (VE) operations"},
        {"ve_templates", "Virtual environment template operations"},
        {"ct_templates", "Container template operations"},
        {"templates", "Unified template operations (CT + VE templates)"},
        {"vns", "Virtual network (VN) operations"},
        {"vn_templates", "VN template operations"},
        {"tasks", "Task management and status operations"},
    };
    // The vectors are compared in order, so moving a tag in the document fails here as well as
    // renaming one.
    EXPECT_EQ(tags, expected);
    // The keys of a json object come in ascending order, so the expected names are alphabetical
    // whatever order they were registered in. These schemas are there before any route has been
    // added.
    std::vector<std::string> names;
    for (const auto& [name, schema] : doc["components"]["schemas"].items()) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"ErrorMessage", "Field", "ListMeta", "SortDirection", "SortField",
                                               "VnTemplate"}));
    EXPECT_EQ(doc["components"].size(), 1u);
    for (const char* absent : {"servers", "security", "externalDocs"}) EXPECT_FALSE(doc.contains(absent)) << absent;
    // The description is checked by its length only, so a change of wording has to keep 41
    // characters or update this number.
    EXPECT_EQ(doc["components"]["schemas"]["ListMeta"]["properties"]["sort"]["description"].get<std::string>().size(),
              41u);
    // A description beside $ref is meaningful in OpenAPI 3.1; under 3.0 the members next to a
    // reference were ignored.
    EXPECT_EQ(doc["components"]["schemas"]["SortField"]["properties"]["field"],
              json::parse(R"({"$ref":"#/components/schemas/Field","description":"Field name to sort by"})"));
    EXPECT_EQ(doc["components"]["schemas"]["Field"]["enum"].size(), 17u);
}

// The captured status lives in the lambda object, not in the coroutine's frame, so the handler
// must outlive a call in progress.
quelm_server::Handler answer(int status) {
    return [status](quelm_server::Request) -> boost::asio::awaitable<quelm_server::Response> {
        co_return quelm_server::Response::empty(status);
    };
}

TEST(OpenApiDocument, OperationsAreNestedUnderV1AndGetTheCommonErrors) {
    // The outer side starts with the full base document and the inner one with empty paths and
    // components, so the paths and the Thing schema checked below can only have come through nest.
    RouterWithDocument outer{quelm_server::Router{}, api_doc()};
    RouterWithDocument inner{quelm_server::Router{}, json{{"paths", json::object()}, {"components", json::object()}}};
    inner.add({"GET", "/vn-templates/{id}", "vn_templates",
               {{"operationId", "get_vn_template"}, {"responses", {{"200", {{"description", "ok"}}}}}},
               {{"Thing", {{"type", "object"}}}},
               answer(200)});
    // This operation brings its own 400 response, to show that the common errors fill gaps and do
    // not overwrite.
    inner.add({"PATCH", "/vn-templates/{id}", "vn_templates",
               {{"operationId", "update_vn_template"},
                {"responses", {{"400", {{"description", "own"}}}}}},
               {},
               answer(204)});
    // The operation has a tag of its own besides the group it is added under. Both are kept, its
    // own first: ["x", "management"].
    inner.add({"GET", "/status", "management", {{"operationId", "get_management_status"}, {"tags", {"x"}}}, {},
               answer(200)});
    // The inner router is moved from and must not be used afterwards. The common errors are added
    // after nesting because they work on the outer document, which has the operations only from
    // then on.
    outer.nest("/v1", std::move(inner));
    add_common_errors(outer.document);
    const json& paths = outer.document["paths"];
    // Three operations give two paths, because GET and PATCH share one path item.
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(paths.begin().key(), "/v1/status");  // ascending text order
    const json& get_op = paths["/v1/vn-templates/{id}"]["get"];
    EXPECT_EQ(get_op["tags"], json::array({"vn_templates"}));
    // The operation declared only a 200, so both the 400 and the 422 come from the common errors.
    EXPECT_EQ(get_op["responses"]["400"], json::parse(R"({"description":"Bad Request - query parameter parsing error",
        "content":{"text/plain":{}}})"));
    EXPECT_EQ(get_op["responses"]["422"], json::parse(R"({"description":"Unprocessable Entity - validation / extractor failure",
        "content":{"text/plain":{}}})"));
    const json& patch = paths["/v1/vn-templates/{id}"]["patch"];
    EXPECT_EQ(patch["responses"]["400"], json::parse(R"({"description":"own"})"));
    EXPECT_TRUE(patch["responses"].contains("422"));
    EXPECT_EQ(paths["/v1/status"]["get"]["tags"], json::array({"x", "management"}));
    EXPECT_TRUE(outer.document["components"]["schemas"].contains("Thing"));
    // Nesting leaves the top-level tag list at its eight entries, although an operation now
    // carries the tag management, which is not among them.
    EXPECT_EQ(outer.document["tags"].size(), 8u);
    // The routes answer at their "/v1" paths.
    EXPECT_EQ(get(outer.router, "/v1/vn-templates/abc").status, 200);
    // The path without the prefix is not routed, so nesting moves the route and does not add a
    // second way in.
    EXPECT_EQ(get(outer.router, "/vn-templates/abc").status, 404);
}

TEST(OpenApiDocument, CommonErrorsLeaveADocumentWithoutPathsAlone) {
    json doc = api_doc();
    // The whole document is compared with a copy taken before the call, so even a single empty
    // member inserted on the way would fail.
    json before = doc;
    add_common_errors(doc);
    EXPECT_EQ(doc, before);
}

TEST(DocumentationRoutes, ServeTheDocumentAndThePageWithoutAnyLayer) {
    // The application is built with a null first argument and a default-constructed layer, so the
    // routes requested here have to answer without a working service behind them.
    keystone_middleware::middleware::AuthTokenLayer no_keystone;
    quelm_server::Router app = http::build_router(nullptr, no_keystone);

    auto doc = get(app, "/api-docs/openapi.json");
    EXPECT_EQ(doc.status, 200);
    EXPECT_EQ(*doc.headers.find("content-type"), "application/json");
    // Both sides are compared as parsed values, so white space in the served text does not matter.
    EXPECT_EQ(json::parse(doc.body), create_openapi_router(nullptr).document);
    // A request id header on the reply would show that the request had passed through a layer.
    EXPECT_FALSE(doc.headers.contains("x-request-id"));

    // The three spellings must each give the page itself with status 200, not a redirect to one of
    // them.
    for (const char* page : {"/api-docs", "/api-docs/", "/api-docs/index.html"}) {
        SCOPED_TRACE(page);
        auto r = get(app, page);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(*r.headers.find("content-type"), "text/html; charset=utf-8");
        EXPECT_THAT(r.body, HasSubstr("/api-docs/swagger-ui-bundle.js"));
    }
    auto init = get(app, "/api-docs/swagger-initializer.js");
    EXPECT_THAT(init.body, HasSubstr("layout: \"BaseLayout\""));
    EXPECT_THAT(init.body, HasSubstr("url: \"/api-docs/openapi.json\""));
    auto bundle = get(app, "/api-docs/swagger-ui-bundle.js");
    EXPECT_EQ(bundle.status, 200);
    EXPECT_EQ(*bundle.headers.find("content-type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(bundle.body, quelm_web::swagger_ui::find("swagger-ui-bundle.js")->data);
    // Equality with the embedded table would also hold for a truncated or placeholder bundle, so a
    // minimum size is checked too.
    EXPECT_GT(bundle.body.size(), 500000u);
    EXPECT_EQ(get(app, "/api-docs/swagger-ui.css").status, 200);
    EXPECT_EQ(get(app, "/api-docs/nope.js").status, 404);

    auto root = get(app, "/");
    auto dashboard = get(app, "/dashboard");
    EXPECT_EQ(root.status, 200);
    EXPECT_EQ(*root.headers.find("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(root.body, dashboard.body);
    EXPECT_THAT(root.body, HasSubstr("<title>QUELM Management Dashboard</title>"));
    // The content type was found above, so a count of one means that no other header is sent.
    EXPECT_EQ(root.headers.size(), 1u);
    EXPECT_EQ(get(app, "/nope").status, 404);
}

TEST(EmbeddedFiles, TablesAreSortedAndSearchable) {
    auto files = quelm_web::swagger_ui::files();
    ASSERT_GE(files.size(), 4u);
    // The comparison is strict, so it rules out duplicate paths as well as a wrong order.
    for (std::size_t i = 1; i < files.size(); ++i) EXPECT_LT(files[i - 1].path, files[i].path);
    for (const auto& f : files) {
        ASSERT_NE(quelm_web::swagger_ui::find(f.path), nullptr);
        // Compares the addresses and not the bytes: a lookup must return the table's own data and
        // not a copy.
        EXPECT_EQ(quelm_web::swagger_ui::find(f.path)->data.data(), f.data.data());
    }
    EXPECT_EQ(quelm_web::swagger_ui::find("missing"), nullptr);
    EXPECT_EQ(quelm_web::swagger_ui::find(""), nullptr);
    // The bytes are the file's, whole.
    const auto* page = quelm_web::pages::find("api-docs/index.html");
    ASSERT_NE(page, nullptr);
    // The first 15 characters and the final newline together show that neither end of the file was
    // cut off or altered when it was embedded.
    EXPECT_EQ(page->data.substr(0, 15), "<!DOCTYPE html>");
    EXPECT_EQ(page->data.back(), '\n');
}

}  // namespace
}  // namespace quelm_controller::api
