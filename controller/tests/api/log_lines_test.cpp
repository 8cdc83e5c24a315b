// The built controller's log against texts from outside: a control byte in a path or in a
// node's registration is written escaped inside the line of its event, and no request writes
// a line of its own.
#include "controller_process.hpp"
#include "../log_lines.hpp"

#include <gtest/gtest.h>

namespace quelm_controller::test {
namespace {

TEST(ControllerLogLines, NoRequestWritesALineOfItsOwn) {
    ControllerProcess controller(db::Backend::Sqlite);
    ASSERT_TRUE(controller.start());

    const std::string node = "INFO  quelm_controller::api::handler::node: ";
    struct Row {
        const char* name;
        std::string method;
        std::string path;
        nlohmann::json body;
        unsigned status;
        std::string line;  // the event's whole line after its time stamp
    };
    const Row rows[] = {
        {"newline in a node name at registration", "POST", "/v1/nodes",
         {{"id", "node-lf"}, {"name", "a\nERROR quelm_controller: forged"}, {"url", "http://127.0.0.1:1"}, {"enabled", false}},
         201, node + "Creating new node: a\\nERROR quelm_controller: forged (node-lf)"},
        {"carriage return in a node id at registration", "POST", "/v1/nodes",
         {{"id", "node-cr\rERROR quelm_controller: forged"}, {"name", "cr"}, {"url", "http://127.0.0.1:1"}, {"enabled", false}},
         201, node + "Successfully createdq node: cr (node-cr\\rERROR quelm_controller: forged)"},
        {"newline in a path", "DELETE", "/v1/nodes/x%0AERROR%20quelm_controller:%20forged", nullptr, 404,
         node + "Deleting node: x\\nERROR quelm_controller: forged"},
        {"carriage return in a path", "DELETE", "/v1/nodes/y%0D%0AERROR%20quelm_controller:%20forged", nullptr, 404,
         node + "Deleting node: y\\r\\nERROR quelm_controller: forged"},
        {"NUL in a path", "DELETE", "/v1/nodes/z%00ERROR%20quelm_controller:%20forged", nullptr, 404,
         node + "Deleting node: z\\x00ERROR quelm_controller: forged"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto reply = controller.request(row.method, row.path, row.body.is_null() ? std::string() : row.body.dump());
        EXPECT_EQ(reply.status, row.status) << reply.body;
        EXPECT_TRUE(controller.wait_for_log(row.line + "\n")) << controller.log();
    }

    // Every line that tells of the requests above is an event of its own.
    EXPECT_GE(expect_one_event_per_line(controller.log(), "forged"), std::size(rows));
}

}  // namespace
}  // namespace quelm_controller::test
