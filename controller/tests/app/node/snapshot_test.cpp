// A node's full snapshot written in one pass.
#include "node_fixture.hpp"

#include <nlohmann/json.hpp>

namespace quelm_controller::app::node::test {
namespace {

namespace proto = quelm_common::proto;
using nlohmann::json;

// Hands snapshots straight to store_state_to_db, so these tests need neither an agent nor a
// stream.
class Snapshot : public NodeTest {
protected:
    void SetUp() override {
        NodeTest::SetUp();
        // The returned manager is dropped. What matters is the n1 row in nodes, which the
        // snapshots update and the test reads back.
        manager("n1", "http://127.0.0.1:1", false);
    }
    void store(const proto::State& state) { await(NodeManager::store_state_to_db(db(), "n1", state)); }
    std::vector<std::string> names(const std::string& table) {
        std::vector<std::string> out;
        for (auto row : sql("SELECT name FROM " + table + " WHERE node_id = 'n1' ORDER BY name"))
            out.push_back(row.get<std::string>("name").value());
        return out;
    }
    // Reads the change events published since the last read, as "operation type id", in the order
    // they were published.
    std::vector<std::string> summary() {
        std::vector<std::string> out;
        for (const auto& e : events())
            out.push_back(std::string(db::event::operation_name(e.operation)) + " " +
                          std::string(db::model::durable_task::text(e.resource_type)) + " " + e.resource_id);
        return out;
    }
};

// The architecture is a plain int, so that a test can send a number the enum does not define.
proto::State snapshot(std::vector<std::string> vns, std::vector<std::pair<std::string, int>> templates,
                      std::vector<std::string> ves = {}) {
    proto::State state;
    for (const auto& name : vns) state.add_vns()->set_name(name);
    for (const auto& [name, arch] : templates) {
        auto* t = state.add_ct_templates();
        t->set_name(name);
        t->set_arch(static_cast<proto::Architecture>(arch));
    }
    for (const auto& uuid : ves) {
        auto* ve = state.add_ves();
        ve->set_uuid(uuid);
        ve->set_name(uuid);
    }
    return state;
}

TEST_P(Snapshot, StaleVnsGoFirstTemplatesAreUpsertedAndTheServerIsReplacedWhole) {
    // Two snapshots prepare the state. The second has no templates and no VEs, yet t1 and ve-1
    // must survive it for the checks below to hold.
    store(snapshot({"a", "b"}, {{"t1", 1}}, {"ve-1"}));
    auto t1_created = sql("SELECT created_at FROM ct_templates WHERE name = 't1'")[0].get<db::Timestamp>("created_at");
    proto::State first_server = snapshot({"a", "b"}, {});
    first_server.mutable_server()->add_disks()->set_id("old-disk");
    store(first_server);
    // Discards the events of the preparation, so that summary() sees those of the next snapshot
    // alone.
    events();

    // Drops VN b, keeps a and adds a VN with an empty name, which is stored like any other.
    // Template t1 comes back with the undefined architecture 7, which is stored as UNKNOWN.
    proto::State next = snapshot({"a", ""}, {{"t1", 7}, {"t2", 2}});
    auto* guest = next.mutable_server()->add_guest_oses();
    guest->set_os_type("linux");
    LogCapture log;
    store(next);
    const std::string text = log.text();
    // The order is part of the check: the node first, then the stale VN's deletion, then the VNs
    // and the templates in the order of the snapshot.
    EXPECT_EQ(summary(), (std::vector<std::string>{"Updated node n1", "Deleted vn b", "Updated vn a", "Created vn ",
                                                   "Updated ct_template t1", "Created ct_template t2"}));
    EXPECT_EQ(names("vns"), (std::vector<std::string>{"", "a"}));
    EXPECT_EQ(names("ct_templates"), (std::vector<std::string>{"t1", "t2"}));
    auto t1 = sql("SELECT arch, created_at FROM ct_templates WHERE name = 't1'");
    EXPECT_EQ(t1[0].get<std::string>("arch").value(), "UNKNOWN");
    // An upsert changes the existing row, so the creation time stays that of the first snapshot.
    EXPECT_EQ(t1[0].get<db::Timestamp>("created_at").value(), t1_created.value());
    auto server = json::parse(sql("SELECT server FROM nodes WHERE node_id = 'n1'")[0].get<std::string>("server").value());
    EXPECT_TRUE(server["devices"]["disks"].empty()) << "nothing of the old report is kept: " << server.dump();
    EXPECT_EQ(server["guest_oses"][0]["os_type"], "linux");
    EXPECT_EQ(sql("SELECT 1 AS one FROM ves WHERE uuid = 've-1'").size(), 1u) << "unreported VEs stay";
    EXPECT_NE(text.find("INFO  quelm_controller::app::node: Removing stale VN b from node n1 (not in new state)"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("DEBUG quelm_controller::app::node: Stored 0 VEs and 2 VNs for node n1"), std::string::npos);

    // VNs are replaced as a set, templates are not: the same empty snapshot leaves both t1 and t2
    // in place.
    store(proto::State());
    EXPECT_TRUE(names("vns").empty()) << "an empty snapshot removes every VN";
    EXPECT_EQ(names("ct_templates").size(), 2u);
}

QUELM_REPO_TEST_SUITE(Snapshot);

}  // namespace
}  // namespace quelm_controller::app::node::test
