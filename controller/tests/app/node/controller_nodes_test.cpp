// The built controller with nodes in its configuration: enabled nodes are connected and
// their events stored, disabled ones are left alone, unreachable ones are retried.
#include "../../db_fixture.hpp"

#include <quelm/common/proto/compute.hpp>
#include <quelm/testing/fake_node.hpp>
#include <quelm/testing/ports.hpp>
#include <quelm/testing/support.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <thread>

namespace quelm_controller::app::node::test {
namespace {

using namespace std::chrono_literals;
namespace fake = quelm_testing::fake_node;

using quelm_testing::occurrences;

// A configuration with a listener on any free port, the SQLite file `db_url` and `nodes` (TOML).
void write_config(const quelm_testing::TempDir& dir, const std::string& db_url, const std::string& nodes) {
    // `nodes` goes in last and must open with its own [[nodes]] header, or its keys would land in
    // [database]. The temporary stream closes at the end of the statement, so the file is complete
    // before a controller is started on it.
    std::ofstream(dir / "c.toml") << "[listener]\ntype = \"tcp\"\naddress = \"127.0.0.1\"\nport = 0\n"
                                  << "[database]\nurl = \"" << db_url << "\"\n"
                                  << nodes;
}

TEST(ControllerNodes, EnabledNodesAreConnectedAndTheirEventsStored) {
    quelm_testing::TempDir dir;
    fake::Options options;
    options.node_id = "n1";
    auto started = fake::FakeNode::start(options);
    ASSERT_TRUE(started) << started.error();
    auto& node = **started;
    const quelm_testing::HeldPort refused;
    const int unreachable = refused.port();
    // mode=rwc lets SQLite create the file if it is absent. The same URL is opened again below to
    // look at what the controller stored.
    const std::string db_url = "sqlite://" + (dir / "q.db").string() + "?mode=rwc";
    write_config(dir, db_url,
                 "[[nodes]]\nid = \"n1\"\nname = \"one\"\nurl = \"http://127.0.0.1:" + std::to_string(node.port()) +
                     "\"\nenabled = true\n"
                     "[[nodes]]\nid = \"n2\"\nname = \"two\"\nurl = \"http://127.0.0.1:1\"\nenabled = false\n"
                     "[[nodes]]\nid = \"n3\"\nname = \"three\"\nurl = \"http://127.0.0.1:" +
                     std::to_string(unreachable) + "\"\nenabled = true\n");
    // The checks below look for INFO lines, so the level is set here and not left to the
    // surrounding environment.
    quelm_testing::RunOptions run;
    run.env = {{"QUELM_LOG", "info"}};
    quelm_testing::Process controller(quelm_testing::built_program("controller/quelm-controller"),
                                      {"--config", (dir / "c.toml").string()}, run);
    ASSERT_TRUE(controller.wait_for_out("Management service listening", 30000)) << controller.out() << controller.err();
    ASSERT_TRUE(node.wait_for_subscribers(1, 5s));
    EXPECT_EQ(node.subscribers(), std::vector<std::string>{"controller-n1"});

    protocol::StateEvent event;
    event.set_event_type("vn_updated");
    // The name carries a line break followed by what looks like a log level. It has to reach the
    // database unchanged but be escaped in the log.
    event.mutable_vn()->set_name("x\nERROR forged");
    // The result is the number of subscribers the event went to: the controller's one stream.
    ASSERT_EQ(node.push_event(event), 1u);
    // In the source "\\n" is a backslash and an n, the escaped form. Waiting for this line also
    // makes sure the event has been handled before the tables are read.
    ASSERT_TRUE(controller.wait_for_out("Stored VN x\\nERROR forged for node n1")) << controller.out();

    auto db = db::make_database(db_url, {});
    ASSERT_TRUE(db.has_value());
    // Id and state are joined into one string per row and sorted by id, so a single comparison
    // covers all three nodes.
    auto states = db->run_blocking([](db::Connection& c) {
        return c.query("SELECT node_id || '=' || connection_state AS line FROM nodes ORDER BY node_id");
    });
    ASSERT_TRUE(states.has_value()) << states.error().display();
    std::vector<std::string> lines;
    for (auto row : *states) lines.push_back(row.get<std::string>("line").value());
    // n3 stays CONNECTING: failed attempts do not turn the stored state into an error.
    EXPECT_EQ(lines, (std::vector<std::string>{"n1=CONNECTED", "n2=DISCONNECTED", "n3=CONNECTING"}));
    auto vns = db->run_blocking([](db::Connection& c) { return c.query("SELECT name FROM vns"); });
    ASSERT_TRUE(vns.has_value());
    ASSERT_EQ(vns->size(), 1u);
    EXPECT_EQ((*vns)[0].get<std::string>("name").value(), "x\nERROR forged");

    // Without a handler in place SIGINT would kill the process by default, and the exit status
    // would not be 0.
    ASSERT_TRUE(controller.wait_for_signal_handler(SIGINT));
    controller.send_signal(SIGINT);
    auto result = controller.wait();
    EXPECT_EQ(result.exit_status, 0) << result.err;
    const std::string& out = result.out;
    EXPECT_NE(out.find("Found 3 nodes in database"), std::string::npos) << out;
    // The line with the URL uses the node's name, "one", while the lines checked for the disabled
    // node use its id, n2. The search for "two at" therefore targets the URL line alone.
    EXPECT_NE(out.find("Starting gRPC connection manager for node: one at http://127.0.0.1:"), std::string::npos);
    EXPECT_EQ(out.find("Starting gRPC connection manager for node: two at"), std::string::npos) << out;
    EXPECT_NE(out.find("Starting gRPC connection manager for node: n2"), std::string::npos);
    EXPECT_NE(out.find("gRPC connection manager started for node: n2"), std::string::npos);
    // Exactly 2 are the attempts made at start. The third is due after ten seconds, so the steps
    // above have to finish sooner than that.
    EXPECT_EQ(occurrences(out, "WARN  quelm_controller::app::node: Failed to connect to gRPC endpoint http://127.0.0.1:" +
                             std::to_string(unreachable) + ": transport error"),
              2u)
        << out;
    // The pattern starts with a real line break, so it matches only if the name managed to begin a
    // line of its own. The escaped form does not match.
    EXPECT_EQ(out.find("\nERROR forged"), std::string::npos) << "a node's text stays on its line";
}

// The seconds of the day at which each line holding `part` was logged.
std::vector<double> logged_at(const std::string& out, const std::string& part) {
    std::vector<double> times;
    std::size_t start = 0;
    // A last line without a line break ends at the end of the text; `start` then moves past it and
    // the loop stops.
    while (start < out.size()) {
        auto end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        const std::string line = out.substr(start, end - start);
        start = end + 1;
        // 2026-01-01T12:34:56.789012Z LEVEL target: text
        if (line.find(part) == std::string::npos || line.size() < 26 || line[10] != 'T') continue;
        // Hours, minutes and seconds sit at columns 11, 14 and 17, and the seconds with six
        // decimals take 9 characters, up to the 26 required above. 12:34:56.789012 gives 43200 +
        // 2040 + 56.789012 = 45296.789012.
        times.push_back(std::stoi(line.substr(11, 2)) * 3600.0 + std::stoi(line.substr(14, 2)) * 60.0 +
                        std::stod(line.substr(17, 9)));
    }
    return times;
}

TEST(ControllerNodes, AnUnreachableNodeIsTriedTwiceAtStartThenOncePerTenSeconds) {
    quelm_testing::TempDir dir;
    const quelm_testing::HeldPort refused;
    const int unreachable = refused.port();
    write_config(dir, "sqlite://" + (dir / "q.db").string() + "?mode=rwc",
                 "[[nodes]]\nid = \"n3\"\nname = \"three\"\nurl = \"http://127.0.0.1:" + std::to_string(unreachable) +
                     "\"\nenabled = true\n");
    quelm_testing::RunOptions run;
    run.env = {{"QUELM_LOG", "info"}};
    quelm_testing::Process controller(quelm_testing::built_program("controller/quelm-controller"),
                                      {"--config", (dir / "c.toml").string()}, run);
    const std::string failure =
        "WARN  quelm_controller::app::node: Failed to connect to gRPC endpoint http://127.0.0.1:" +
        std::to_string(unreachable) + ": transport error";
    ASSERT_TRUE(controller.wait_for_out("Management service listening", 30000)) << controller.out() << controller.err();
    // The attempts at 0 s (two) and 10 s, and not yet the one at 20 s.
    std::this_thread::sleep_for(11s);
    // SIGINT ends the run in the ordinary way, so that wait() returns the whole output and an exit
    // status of 0 can be expected.
    ASSERT_TRUE(controller.wait_for_signal_handler(SIGINT));
    controller.send_signal(SIGINT);
    const auto result = controller.wait();
    EXPECT_EQ(result.exit_status, 0) << result.err;
    auto times = logged_at(result.out, failure);
    ASSERT_EQ(times.size(), 3u) << result.out;
    // The times restart at 0 each day. Attempts at 86399.5, 0.2 and 9.6 become 86399.5, 86400.2
    // and 86409.6, which gives gaps of 0.7 and 10.1 s from the first.
    for (auto& t : times)
        if (t < times[0]) t += 24 * 3600;  // past midnight
    // Both gaps are measured from the first attempt and not from the controller's start, so a slow
    // start does not shift them. The third may lie up to a second to either side of 10 s.
    EXPECT_LT(times[1] - times[0], 2.0);
    EXPECT_GT(times[2] - times[0], 9.0);
    EXPECT_LT(times[2] - times[0], 11.0);
}

}  // namespace
}  // namespace quelm_controller::app::node::test
