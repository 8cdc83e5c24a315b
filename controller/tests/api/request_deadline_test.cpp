// The database work of one API request has one deadline (`database.request_timeout_secs`):
// while another process holds the SQLite file locked, every route that reads or writes the
// database answers by that deadline, where each of its statements alone would wait out its
// own busy time-out (5 s), and the controller answers as before once the lock is gone.
#include "../sqlite_lock.hpp"
#include "ve_endpoints_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace quelm_controller::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

struct Call {
    const char* method;
    const char* path;
    const char* body;   // JSON, "" for none
    unsigned status;    // the answer while the database is locked
};

// The routes whose handlers reach the database, one statement or several each (the reads
// with tasks and the task starts run more than one).
const Call kCalls[] = {
    {"GET", "/v1/tasks", "", 500},
    {"GET", "/v1/tasks/00000000-0000-4000-8000-000000000001", "", 500},
    {"GET", "/v1/nodes/n1/ves/v?with_tasks=true", "", 500},
    {"GET", "/v1/nodes/n1/vns/net?with_tasks=true", "", 500},
    {"GET", "/v1/nodes/n1/ve-templates/t?with_tasks=true", "", 500},
    {"GET", "/v1/ves?with_count=true&with_tasks=true", "", 500},
    {"GET", "/v1/vns?with_count=true&with_tasks=true", "", 500},
    {"GET", "/v1/ve-templates?with_count=true&with_tasks=true", "", 500},
    {"GET", "/v1/ct-templates", "", 500},
    {"GET", "/v1/vn-templates", "", 500},
    {"GET", "/v1/templates", "", 500},
    {"POST", "/v1/vn-templates", R"({"name":"vt"})", 500},
    {"POST", "/v1/nodes/n1/ves/v/migrate", R"({"target_node_id":"n1"})", 500},
    {"POST", "/v1/nodes/n1/ves/v/start", "{}", 500},
    {"POST", "/v1/nodes", R"({"id":"n2","name":"n2","url":"http://127.0.0.1:1"})", 500},
};

class RequestDeadline : public VeEndpoints {};

TEST_P(RequestDeadline, EveryRouteAnswersByTheDeadlineWhileTheFileIsLocked) {
    ControllerProcess controller(GetParam());
    ControllerOptions options = with_nodes({{"n1", "n1", "http://127.0.0.1:1", false}});
    options.database_toml = "request_timeout_secs = 1\n";
    ASSERT_TRUE(controller.start(options));
    seed_ve(controller, "n1", "v", "alpha");
    ASSERT_EQ(controller.get("/v1/ves").status, 200u);  // the token is known from here on

    {
        ExclusiveLock lock(ExclusiveLock::file_of(controller.database_url()));
        for (const Call& call : kCalls) {
            SCOPED_TRACE(std::string(call.method) + " " + call.path);
            const auto began = std::chrono::steady_clock::now();
            auto reply = controller.request(call.method, call.path, call.body);
            const auto waited = std::chrono::steady_clock::now() - began;
            EXPECT_EQ(reply.status, call.status) << reply.body;
            // One statement's own busy time-out would be 5 s, and the routes run up to three.
            EXPECT_LT(waited, 4s) << reply.body;
        }
    }

    EXPECT_TRUE(eventually_asked([&] { return controller.get("/v1/nodes/n1/ves/v").status == 200; }));
    EXPECT_EQ(controller.get("/v1/tasks").status, 200u);
    EXPECT_EQ(controller.request("POST", "/v1/vn-templates", R"({"name":"vt"})").status, 201u);
}

INSTANTIATE_TEST_SUITE_P(Sqlite, RequestDeadline, ::testing::Values(db::Backend::Sqlite), db::test::backend_name);

}  // namespace
}  // namespace quelm_controller::test
