// A NUL byte in a path parameter or in a text member of a body, on every route that takes one:
// the same refusal on SQLite and PostgreSQL, before anything is looked up, stored or started.
#include "ve_endpoints_fixture.hpp"

#include <gtest/gtest.h>

namespace quelm_controller::test {
namespace {

using nlohmann::json;

class NulInput : public VeEndpoints {};

struct Case {
    const char* method;
    const char* path;
    const char* body;  // empty: none
    unsigned status;
    std::string answer;
};

std::string not_a_text(const char* name, const char* raw) {
    return std::string("Invalid URL: Cannot parse `") + name + "` with value `" + raw + "` to a `String`";
}

std::string nul_member(const char* path, int column) {
    return std::string("Failed to deserialize the JSON body into the target type: ") + path +
           ": value contains a NUL byte at line 1 column " + std::to_string(column);
}

TEST_P(NulInput, EveryRouteAnswersItsOwnRefusalAndTouchesNothing) {
    ControllerProcess controller(GetParam());
    ASSERT_TRUE(controller.start());
    // A VE on another node: a node id that names nothing finds it elsewhere, as any other does.
    seed_ve(controller, "n2", "u1", "alpha");

    const Case cases[] = {
        // Routes that look the text up answer with their own not-found body.
        {"GET", "/v1/nodes/%00", "", 404, R"({"error":"Node not found","node_id":"\u0000"})"},
        {"DELETE", "/v1/nodes/a%00b", "", 404, R"({"error":"Node not found","node_id":"a\u0000b"})"},
        {"GET", "/v1/nodes/n1/ves/%00", "", 404, R"({"error":"Node VE not found","node_id":"n1"})"},
        {"GET", "/v1/nodes/n%00/ves/nobody", "", 404, R"({"error":"Node VE not found","node_id":"n\u0000"})"},
        {"GET", "/v1/nodes/n%00/ves/u1", "", 404,
         R"({"error":"VE not found on the specified node","node_id":"n\u0000","ve_id":"u1"})"},
        {"GET", "/v1/nodes/n1/vns/v%00?with_tasks=true", "", 404,
         R"({"error":"VN not found","node_id":"n1","vn_id":"v\u0000"})"},
        {"GET", "/v1/nodes/%00/vns/v", "", 404, R"({"error":"VN not found","node_id":"\u0000","vn_id":"v"})"},
        {"GET", "/v1/nodes/n1/ve-templates/%00", "", 404,
         R"({"error":"VE template not found","node_id":"n1","template_id":"\u0000"})"},
        {"GET", "/v1/nodes/%00/ve-templates/t", "", 404,
         R"({"error":"VE template not found","node_id":"\u0000","template_id":"t"})"},
        {"GET", "/v1/tasks/%00", "", 404, R"({"error":"Task not found","task_id":"\u0000"})"},
        // The other routes store or send the text: refused as a path that holds no text.
        {"GET", "/v1/nodes/%00/ves", "", 400, not_a_text("node_id", "%00")},
        {"GET", "/v1/nodes/%00/vns", "", 400, not_a_text("node_id", "%00")},
        {"POST", "/v1/nodes/n1/ves/%00/start", "{}", 400, not_a_text("ve_id", "%00")},
        {"POST", "/v1/nodes/n%00/ves/u1/stop", "{}", 400, not_a_text("node_id", "n%00")},
        {"POST", "/v1/nodes/%00/ves/create", R"({"name":"x","kind":"VM"})", 400, not_a_text("node_id", "%00")},
        {"POST", "/v1/nodes/n1/ves/u%00/migrate", R"({"target_node_id":"n2"})", 400, not_a_text("ve_id", "u%00")},
        {"POST", "/v1/nodes/n1/ves/u1/disks/%00/remove", "{}", 400, not_a_text("disk_id", "%00")},
        {"POST", "/v1/nodes/%00/vns/create", R"({"name":"v","kind":"bridge"})", 400, not_a_text("node_id", "%00")},
        {"POST", "/v1/nodes/n1/vns/%00/delete", "{}", 400, not_a_text("vn_name", "%00")},
        {"DELETE", "/v1/nodes/n1/ve-templates/%00", "", 400, not_a_text("template_id", "%00")},
        {"GET", "/v1/vn-templates/%00", "", 400, not_a_text("id", "%00")},
        // A text member of a body, at any depth, is refused by the body reader naming it.
        {"POST", "/v1/nodes", R"({"id":"n9","name":"a\u0000b","url":"http://127.0.0.1:1"})", 422,
         nul_member("name", 28)},
        {"POST", "/v1/nodes/n1/ves/u1/migrate", R"({"target_node_id":"\u0000"})", 422,
         nul_member("target_node_id", 26)},
        {"POST", "/v1/nodes/n1/ves/create", R"({"uuid":"u\u0000","name":"x","kind":"VM"})", 422,
         nul_member("uuid", 17)},
        {"POST", "/v1/nodes/n1/ves/create", R"({"name":"x","kind":"VM","disks":[{"mode":"IMAGE","path":"/\u0000"}]})",
         422, nul_member("disks[0].path", 65)},
        {"POST", "/v1/nodes/n1/ves/u1/change", R"({"hostname":"h\u0000"})", 422, nul_member("hostname", 21)},
        {"POST", "/v1/nodes/n1/vns/create", R"({"name":"v\u0000","kind":"bridge"})", 422, nul_member("name", 17)},
        {"POST", "/v1/vn-templates", R"({"name":"t\u0000"})", 400,
         json{{"error", nul_member("name", 17)}}.dump()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
        auto reply = controller.request(c.method, c.path, c.body);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.answer);
    }

    // Nothing was stored or started, and no database text reached anyone.
    EXPECT_EQ(count(controller, "durable_tasks"), 0);
    EXPECT_EQ(count(controller, "nodes"), 0);
    EXPECT_EQ(count(controller, "vn_templates"), 0);
    EXPECT_EQ(controller.log().find("invalid byte sequence"), std::string::npos);
    EXPECT_EQ(controller.log().find("Unicode escape"), std::string::npos);

    // A template's configuration is JSON kept as it came, which both stores take.
    auto created = controller.request("POST", "/v1/vn-templates", R"({"name":"t","config":{"k":"a\u0000b"}})");
    ASSERT_EQ(created.status, 201u) << created.body;
    auto read = controller.get("/v1/vn-templates/" + created.json()["id"].get<std::string>());
    EXPECT_EQ(read.json()["config"], json({{"k", std::string("a\0b", 3)}}));
}

INSTANTIATE_TEST_SUITE_P(Backends, NulInput, ::testing::ValuesIn(db::test::backends()), db::test::backend_name);

}  // namespace
}  // namespace quelm_controller::test
