// The controller as a user starts it: configured nodes are written to the database at start-up
// and the notification sender starts when its section is present.
#include "db_fixture.hpp"

#include <quelm/testing/support.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

namespace quelm_controller::db::test {
namespace {

// One row of the nodes table. Most columns are joined into a single text so one comparison covers
// them; id and created_at stay apart because they are compared between two starts, not with fixed
// values.
struct StoredNode {
    std::string text;  // node_id|name|url|enabled|state|last_seen|attempts|server
    std::int64_t id = 0;
    std::string created_at;
};

// Runs the built controller against a configuration and a SQLite file in dir_. The directory lasts
// for the whole test, so a second start finds the rows of the first.
class StartupNodes : public ::testing::Test {
protected:
    // Writes the configuration, runs the controller until it listens, stops it with SIGINT and
    // returns its standard output. The process has ended on return, so stored() reads the file
    // afterwards.
    std::string start(const std::string& node_name, bool with_notification) {
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete before the process reads it. Port 0 lets the system pick a free port, and
        // mode=rwc lets the first start create the database.
        std::ofstream(dir_ / "c.toml")
            << "[listener]\ntype = \"tcp\"\naddress = \"127.0.0.1\"\nport = 0\n"
            << "[database]\nurl = \"sqlite://" << (dir_ / "q.db").string() << "?mode=rwc\"\n"
            << "[[nodes]]\nid = \"n1\"\nname = \"" << node_name << "\"\nurl = \"http://10.0.0.1:50051\"\nenabled = false\n"
            << (with_notification ? "[notification]\nurl = \"http://127.0.0.1:9/hook\"\nhmac_key = \"k3y-never-logged\"\n"
                                    "batch_size = 10\nperiod_millis = 1000\n"
                                  : "");
        quelm_testing::RunOptions options;
        options.env = {{"QUELM_LOG", "info"}};
        quelm_testing::Process p(quelm_testing::built_program("controller/quelm-controller"),
                                 {"--config", (dir_ / "c.toml").string()}, options);
        EXPECT_TRUE(p.wait_for_out("Management service listening", 30000)) << p.out() << p.err();
        // Before a handler is installed, SIGINT would kill the process by default and the exit
        // status check below would fail.
        EXPECT_TRUE(p.wait_for_signal_handler(SIGINT));
        p.send_signal(SIGINT);
        auto result = p.wait();
        EXPECT_EQ(result.exit_status, 0) << result.err;
        return result.out;
    }

    StoredNode stored() {
        auto db = make_database("sqlite://" + (dir_ / "q.db").string(), {});
        EXPECT_TRUE(db.has_value());
        auto rows = db->run_blocking([](Connection& c) {
            // In SQL, joining text with NULL gives NULL, so COALESCE keeps an empty server from
            // wiping out the whole line.
            return c.query("SELECT id, node_id || '|' || name || '|' || url || '|' || enabled || '|' || "
                           "connection_state || '|' || last_seen || '|' || reconnect_attempts || '|' || "
                           "COALESCE(server, 'NULL') AS line, created_at FROM nodes");
        });
        EXPECT_TRUE(rows.has_value()) << rows.error().display();
        EXPECT_EQ(rows->size(), 1u);
        // The checks above do not end the function, so this keeps it from indexing a missing row.
        if (!rows || rows->size() != 1) return {};
        return {(*rows)[0].get<std::string>("line").value(), (*rows)[0].get<std::int64_t>("id").value(),
                (*rows)[0].get<std::string>("created_at").value()};
    }

    quelm_testing::TempDir dir_;
};

TEST_F(StartupNodes, ConfiguredNodeIsStoredAndUpdatedInPlaceOnTheNextStart) {
    auto out = start("Node 1", false);
    EXPECT_EQ(out.find("Subscribed to database events"), std::string::npos);
    const auto first = stored();
    EXPECT_EQ(first.text, "n1|Node 1|http://10.0.0.1:50051|0|DISCONNECTED|0|0|NULL");

    // Only the node's name and the notification section differ from the first start. The name must
    // change in the stored row, and the section must make the subscription line appear.
    out = start("Node One", true);
    EXPECT_NE(out.find("Subscribed to database events with custom config"), std::string::npos) << out;
    // The signing key is in the configuration the program has just read, but must not show up in
    // its standard output.
    EXPECT_EQ(out.find("k3y-never-logged"), std::string::npos);
    const auto second = stored();
    EXPECT_EQ(second.text, "n1|Node One|http://10.0.0.1:50051|0|DISCONNECTED|0|0|NULL");
    // Same id and creation time: the second start updated the row rather than replacing it.
    EXPECT_EQ(second.id, first.id);
    EXPECT_EQ(second.created_at, first.created_at);
}

}  // namespace
}  // namespace quelm_controller::db::test
