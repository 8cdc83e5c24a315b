// State events through the fake node agent: the rows they write and the change events they
// publish, in stream order; node-side task reports reaching the engine.
#include "db/repository/ct_template.hpp"
#include "db/repository/durable_task.hpp"
#include "db/repository/durable_task_storage.hpp"
#include "db/repository/ve.hpp"
#include "db/repository/ve_template.hpp"
#include "db/repository/vn.hpp"
#include "node_fixture.hpp"

#include <durable_tasks/engine.hpp>

#include <nlohmann/json.hpp>

namespace quelm_controller::app::node::test {
namespace {

using db::event::Operation;
using db::event::ResourceType;
using nlohmann::json;
namespace proto = quelm_common::proto;

// Gives the tests a node n1 with a fake agent to stream from, a second node n2 that owns foreign
// rows, and apply(), which turns the asynchronous stream into a call that returns once the pushed
// events have been handled.
class StateEvents : public NodeTest {
protected:
    void SetUp() override {
        NodeTest::SetUp();
        fake::Options options;
        options.node_id = "n1";
        fake_ = start_fake(options);
        m_ = manager("n1", plain_url(fake_->port()), true);
        manager("n2", "http://127.0.0.1:1", false);
        // Stored before any event is pushed. A state update for a VE that the node does not have
        // publishes nothing, so without this row apply() would wait in vain for its marker.
        ASSERT_NO_FATAL_FAILURE(store_ve("n1", "sync-ve", false));
    }

    void TearDown() override {
        // The manager works on the fixture's database and reads from the fake agent, so it is
        // released before the base fixture does its own teardown.
        m_.reset();
        NodeTest::TearDown();
    }

    // Replaces the manager with one that hands task reports to `engine`.
    void use_engine(durable_tasks::engine::DurableExecutionEngine engine) {
        auto node = m_->config();
        // Call this before the first apply(). That call connects the manager of the moment and
        // sets connected_, so a manager put in place later would never be connected and its events
        // would not arrive.
        m_ = std::make_shared<NodeManager>(node, db(), std::make_shared<durable_tasks::engine::DurableExecutionEngine>(engine));
    }

    // Writes through the repositories, not through the stream. A template goes to ve_templates and
    // a plain VE to ves, both as STOPPED, so a later STOPPED means that no event touched the row.
    void store_ve(const std::string& node, const std::string& uuid, bool is_template) {
        proto::Ve ve;
        ve.set_uuid(uuid);
        ve.set_name(uuid);
        ve.set_state(proto::STOPPED);
        ve.set_is_template(is_template);
        dto::compute::VeUpdate update = dto::compute::VeUpdate::from(ve);
        // The message from the agent names no node, so the owner is filled in here.
        update.node_id = node;
        if (is_template) {
            auto stored = await(db::repository::ve_template::VeTemplateRepository::create_or_update(db(), node, update));
            ASSERT_TRUE(stored) << stored.error().display();
        } else {
            auto stored = await(db::repository::ve::VeRepository::create_or_update(db(), node, update));
            ASSERT_TRUE(stored) << stored.error().display();
        }
    }

    // Pushes the events, then a state update of the sync VE, and returns the change events
    // published before the sync VE's. The first call connects the node and waits for one sync
    // event first: the connection's own node events come before it on the same task, so none
    // of them can be taken for an event of the stream.
    std::vector<db::event::Event> apply(const std::vector<proto::StateEvent>& events) {
        if (!connected_) {
            connect(*m_, *fake_);
            EXPECT_TRUE(wait_until([&] { return stored_state("n1") == "CONNECTED"; }));
            // Set before the nested apply({}), which would otherwise enter this branch again and
            // recurse without end.
            connected_ = true;
            apply({});
        }
        this->events();  // what the test itself published meanwhile
        for (const auto& e : events) EXPECT_EQ(fake_->push_event(e), 1u);
        proto::StateEvent sync;
        // The state keeps its default. An update publishes its event even if the stored state
        // stays the same, so the marker works on every call, not just on the first.
        sync.mutable_ve_state_update()->set_uuid("sync-ve");
        fake_->push_event(sync);
        std::vector<db::event::Event> out;
        // A deadline, not a wait: generous, so that a loaded machine does not fail the test.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            for (auto& e : this->events()) {
                // The stream is applied in order, so the marker's event means that the pushed
                // events before it are done. An event that publishes nothing simply adds nothing
                // to the result.
                if (e.resource_id == "sync-ve") return out;
                out.push_back(std::move(e));
            }
            std::this_thread::sleep_for(2ms);
        }
        ADD_FAILURE() << "the sync event was not applied";
        return out;
    }

    // One line per event, with the extra JSON appended if there is any. A state update thus reads
    // StateUpdated ve ve-1 {"state":"RUNNING"}, whereas a creation ends after the id.
    static std::vector<std::string> summary(const std::vector<db::event::Event>& events) {
        std::vector<std::string> out;
        for (const auto& e : events) {
            std::string line = std::string(db::event::operation_name(e.operation)) + " " +
                               std::string(db::model::durable_task::text(e.resource_type)) + " " + e.resource_id;
            if (!e.extra.empty()) line += " " + e.extra.dump();
            out.push_back(line);
        }
        return out;
    }

    // Returns "none" unless exactly one row matches, so a missing VE fails a comparison instead of
    // throwing.
    std::string stored_ve_state(const std::string& uuid) {
        auto rows = sql("SELECT state FROM ves WHERE uuid = $1", {db::Value(uuid)});
        return rows.size() == 1 ? rows[0].get<std::string>("state").value() : "none";
    }
    // The table and key names are pasted into the statement and must be constants of the test; the
    // value is bound. Rows of other nodes do not count.
    std::size_t rows(const std::string& table, const std::string& key, const std::string& value) {
        return sql("SELECT 1 AS one FROM " + table + " WHERE " + key + " = $1 AND node_id = 'n1'", {db::Value(value)})
            .size();
    }

    std::unique_ptr<fake::FakeNode> fake_;
    std::shared_ptr<NodeManager> m_;
    bool connected_ = false;
};

// Takes the state as an int so that numbers outside the enum, such as 25 and -1, can be sent as an
// agent might send them.
proto::StateEvent ve_state(const std::string& uuid, int state) {
    proto::StateEvent e;
    e.set_event_type("ve_state_changed");
    e.mutable_ve_state_update()->set_uuid(uuid);
    e.mutable_ve_state_update()->set_state(static_cast<proto::VeState>(state));
    return e;
}

proto::StateEvent ve_report(const std::string& uuid, bool is_template) {
    proto::StateEvent e;
    auto* ve = e.mutable_ve();
    ve->set_uuid(uuid);
    ve->set_name(uuid);
    ve->set_is_template(is_template);
    return e;
}

// Each pair is a name and an architecture number. The list may be empty, which is a valid event
// that changes nothing.
proto::StateEvent ct_list(std::vector<std::pair<std::string, int>> items) {
    proto::StateEvent e;
    auto* list = e.mutable_ct_template_list();
    for (const auto& [name, arch] : items) {
        auto* t = list->add_items();
        t->set_name(name);
        t->set_arch(static_cast<proto::Architecture>(arch));
        t->set_description("d");
    }
    return e;
}

// Sets the type but none of the payload members, so the type text is all the receiver has to go
// by.
proto::StateEvent without_data(const std::string& type) {
    proto::StateEvent e;
    e.set_event_type(type);
    return e;
}

TEST_P(StateEvents, RowsAndChangeEventsInStreamOrder) {
    ASSERT_NO_FATAL_FAILURE(store_ve("n1", "ve-1", false));
    ASSERT_NO_FATAL_FAILURE(store_ve("n2", "ve-9", false));
    LogCapture log;

    // Both updates arrive on n1's stream, but ve-9 belongs to n2. One event comes back, because an
    // update touches rows of the sending node only.
    EXPECT_EQ(summary(apply({ve_state("ve-1", 4), ve_state("ve-9", 4)})),
              (std::vector<std::string>{R"(StateUpdated ve ve-1 {"state":"RUNNING"})"}));
    EXPECT_EQ(stored_ve_state("ve-1"), "RUNNING");
    EXPECT_EQ(stored_ve_state("ve-9"), "STOPPED") << "another node's VE is not written";
    // Both numbers are stored as UNKNOWN. The second changes nothing in the row, and its event is
    // published all the same.
    for (int number : {25, -1}) {
        SCOPED_TRACE(number);
        EXPECT_EQ(summary(apply({ve_state("ve-1", number)})),
                  (std::vector<std::string>{R"(StateUpdated ve ve-1 {"state":"UNKNOWN"})"}));
        EXPECT_EQ(stored_ve_state("ve-1"), "UNKNOWN");
    }

    // A VE turning into a template and back leaves the other table each time.
    auto flip = summary(apply({ve_report("ve-1", true)}));
    ASSERT_EQ(flip.size(), 2u);
    EXPECT_EQ(flip[0], "Created ve_template ve-1");
    EXPECT_EQ(flip[1], "Deleted ve ve-1");
    EXPECT_EQ(rows("ves", "uuid", "ve-1"), 0u);
    EXPECT_EQ(rows("ve_templates", "uuid", "ve-1"), 1u);
    flip = summary(apply({ve_report("ve-1", false)}));
    ASSERT_EQ(flip.size(), 3u);
    EXPECT_EQ(flip[0], "Created ve ve-1");
    // Compared by prefix, since the state's JSON follows the id.
    EXPECT_EQ(flip[1].rfind("StateUpdated ve ve-1", 0), 0u);
    EXPECT_EQ(flip[2], "Deleted ve_template ve-1");
    EXPECT_EQ(rows("ve_templates", "uuid", "ve-1"), 0u);

    // Deletes: both tables for a VE, logged also when nothing was there.
    proto::StateEvent ve_delete, vn_delete, vn;
    ve_delete.mutable_ve_delete()->set_uuid("ve-1");
    vn.mutable_vn()->set_name("net");
    vn_delete.mutable_vn_delete()->set_name("net");
    // Four events give three changes. The second vn_delete finds no row and publishes nothing, and
    // ve_delete publishes one deletion because ve-1 is no longer in ve_templates at this point.
    EXPECT_EQ(summary(apply({vn, ve_delete, vn_delete, vn_delete})),
              (std::vector<std::string>{"Created vn net", "Deleted ve ve-1", "Deleted vn net"}));
    EXPECT_EQ(rows("ves", "uuid", "ve-1"), 0u);

    // CT templates: arch 7 reads UNKNOWN; the second report keeps created_at.
    EXPECT_EQ(summary(apply({ct_list({{"t1", 7}, {"t2", 2}})})),
              (std::vector<std::string>{"Created ct_template t1", "Created ct_template t2"}));
    auto first = sql("SELECT arch, created_at FROM ct_templates WHERE name = 't1'");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].get<std::string>("arch").value(), "UNKNOWN");
    // The known template is updated in place and the empty list publishes nothing.
    EXPECT_EQ(summary(apply({ct_list({{"t1", 1}}), ct_list({})})), (std::vector<std::string>{"Updated ct_template t1"}));
    auto second = sql("SELECT arch, created_at FROM ct_templates WHERE name = 't1'");
    EXPECT_EQ(second[0].get<std::string>("arch").value(), "ARCH_32");
    EXPECT_EQ(second[0].get<db::Timestamp>("created_at").value(), first[0].get<db::Timestamp>("created_at").value());

    // Events without data only log; a VN whose name holds a line feed stays on one line.
    proto::StateEvent forged;
    forged.mutable_vn()->set_name("x\nERROR forged");
    // Type names are matched with their case, so "Server_Disconnected" falls through to the
    // general line for events without data.
    EXPECT_EQ(summary(apply({without_data("server_disconnected"), without_data("ves_list_updated"),
                             without_data("Server_Disconnected"), forged})),
              (std::vector<std::string>{"Created vn x\nERROR forged"}));
    EXPECT_EQ(rows("vns", "name", "x\nERROR forged"), 1u);
    // The disconnect event is about the agent's server, not about this connection, so the status
    // stays connected.
    EXPECT_EQ(m_->get_status().connection_state, NodeConnectionState::connected());

    const std::string text = log.text();
    // This line is logged although no row of n1 matched ve-9, so it does not prove a write; the
    // row checks above do.
    EXPECT_NE(text.find("INFO  quelm_controller::app::node: Updated VE ve-9 state to RUNNING on node n1"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("gRPC VE state update from n1: ve-1 -> 25"), std::string::npos);
    // One line comes from the change back to a plain VE. The other comes from ve_delete, which
    // tries both tables and logs even when the template table has no such row.
    EXPECT_EQ(occurrences(text, "Deleted VE template ve-1 for node n1"), 2u);
    EXPECT_EQ(occurrences(text, "INFO  quelm_controller::app::node: Deleted VN net for node n1"), 2u);
    EXPECT_NE(text.find("WARN  quelm_controller::app::node: gRPC Server disconnected event from n1"), std::string::npos);
    EXPECT_NE(text.find("INFO  quelm_controller::app::node: gRPC ves_list_updated from n1"), std::string::npos);
    EXPECT_NE(text.find("gRPC Event without data from n1: Server_Disconnected"), std::string::npos);
    // The line feed appears as the two characters backslash and n. The next check looks for a real
    // line break before ERROR, which would let the name pass for a log line of its own.
    EXPECT_NE(text.find("Stored VN x\\nERROR forged for node n1"), std::string::npos);
    EXPECT_EQ(text.find("\nERROR forged"), std::string::npos);
}

// A NUL in any text member of a node's event is stored as U+FFFD on both backends (PostgreSQL
// would refuse the row), with one WARN naming the node and the member.
TEST_P(StateEvents, NulInANodesTextIsStoredAsReplacement) {
    // The length has to be given: built from the literal alone, the string would end at the NUL
    // and be empty.
    const std::string nul("\0", 1);
    const std::string replacement = "\xEF\xBF\xBD";
    proto::StateEvent named = ve_report("nul-ve", false);
    named.mutable_ve()->set_name("ve" + nul + "name");
    proto::StateEvent iface = ve_report("nul-iface", false);
    auto* ips = iface.mutable_ve()->add_ifaces();
    ips->add_ips("10.0.0.1");
    // The NUL sits in the second address of the first interface, so the warning must give the path
    // ifaces[0].ips[1], with both indexes counted from zero.
    ips->add_ips("10.0.0." + nul);
    proto::StateEvent described = ve_report("nul-template", true);
    // Two NULs in one member: both are replaced, but the member is still reported once.
    described.mutable_ve()->set_description(nul + "d" + nul);
    proto::StateEvent vn;
    vn.mutable_vn()->set_name("net" + nul);
    vn.mutable_vn()->set_description("plain");
    proto::StateEvent ct = ct_list({{"t1", 1}, {"t2", 1}});
    // Changes the second item only, so the query reads t2 and the path ends in items[1].
    ct.mutable_ct_template_list()->mutable_items(1)->set_description("d" + nul);
    struct Case {
        proto::StateEvent event;
        std::string query;  // one text column of the stored row
        std::string stored;
        std::string member;
    };
    const std::vector<Case> cases = {
        {named, "SELECT name AS text FROM ves WHERE uuid = 'nul-ve'", "ve" + replacement + "name", "StateEvent.ve.name"},
        {iface, "SELECT CAST(ifaces AS TEXT) AS text FROM ves WHERE uuid = 'nul-iface'", "10.0.0." + replacement,
         "StateEvent.ve.ifaces[0].ips[1]"},
        {described, "SELECT description AS text FROM ve_templates WHERE uuid = 'nul-template'",
         replacement + "d" + replacement, "StateEvent.ve.description"},
        {vn, "SELECT name AS text FROM vns WHERE description = 'plain'", "net" + replacement, "StateEvent.vn.name"},
        {ct, "SELECT description AS text FROM ct_templates WHERE name = 't2'", "d" + replacement,
         "StateEvent.ct_template_list.items[1].description"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.member);
        // A capture for each case, so that the counts below cover one event.
        LogCapture log;
        apply({c.event});
        auto row = sql(c.query);
        ASSERT_EQ(row.size(), 1u);
        const std::string text = row[0].get<std::string>("text").value();
        // Searched instead of compared, because the interface query returns the whole JSON text of
        // the column and not just the address.
        EXPECT_NE(text.find(c.stored), std::string::npos) << text;
        EXPECT_EQ(text.find(nul), std::string::npos) << text;
        const std::string logged = log.text();
        // The first count shows that the event caused one warning in all, the second that this
        // warning names the right member and node.
        EXPECT_EQ(occurrences(logged, "WARN  quelm_controller::app::node: Replaced NUL characters with U+FFFD in "), 1u)
            << logged;
        EXPECT_EQ(occurrences(logged, "Replaced NUL characters with U+FFFD in " + c.member + " from node n1"), 1u)
            << logged;
    }
}

// More events than the stream reads ahead, pushed at once: batches of them are taken while
// the reading waits for room, and every event is still applied once, in order.
TEST_P(StateEvents, ManyEventsKeepTheirOrder) {
    ASSERT_NO_FATAL_FAILURE(store_ve("n1", "ve-1", false));
    constexpr int kCount = 600;
    std::vector<proto::StateEvent> events;
    // Neighbouring events have different states, so a lost, doubled or swapped event shifts the
    // sequence and shows up as a mismatch at its index.
    for (int i = 0; i < kCount; ++i) events.push_back(ve_state("ve-1", i % 20));
    auto applied = apply(events);
    // Asserted before the loop, which indexes applied up to kCount.
    ASSERT_EQ(applied.size(), static_cast<std::size_t>(kCount));
    for (int i = 0; i < kCount; ++i)
        EXPECT_EQ(applied[i].extra.at("state"), proto::ve_state_text(i % 20)) << i;
    // The last event has i = 599, and 599 % 20 is 19.
    EXPECT_EQ(stored_ve_state("ve-1"), proto::ve_state_text(19));
}

// Adds the task tables to the setup: sub-tasks with their parents, reports about them, and a
// readable form of what is stored.
class TaskReports : public StateEvents {
protected:
    using Uuid = quelm_common::uuid::Uuid;

    // A RUNNING parent task with one RUNNING sub-task sent to `node`.
    Uuid sub_task(const std::string& node) {
        db::repository::durable_task::PreparedTask prepared{Uuid::new_v4(), "StartVeTask",
                                                            json{{"type", "StartVeTask"}, {"value", json::object()}}};
        auto created = await(db::repository::durable_task::DurableTaskRepository::create_task(
            db(), prepared, node, prepared.instance_uuid.to_string(), db::model::durable_task::OperationType::start,
            ResourceType::ve));
        EXPECT_TRUE(created.has_value());
        const Uuid id = Uuid::new_v4();
        const json data = {{"type", "NodeDelegatedTask_ec503806-8f92-4c2e-bf78-ae68afc2370c"},
                           {"value", {{"node_id", node}}}};
        // On PostgreSQL the column has the enum type task_status and the text is cast to it; on
        // SQLite the status is plain text.
        const std::string status = postgres() ? "CAST('RUNNING' AS task_status)" : "'RUNNING'";
        // The row is written directly, so no engine has a step waiting for it. Tests that check
        // delivery register a waiter themselves.
        sql("INSERT INTO durable_delegated_tasks (task_uuid, parent_instance_uuid, step_index, task_data, status, "
            "created_at, updated_at) VALUES ($1, $2, 0, $3, " + status + ", $4, $4)",
            {db::Value(id), db::Value(prepared.instance_uuid), db::Value(data.dump()), db::Value(db::Timestamp::now())});
        parents_[id] = prepared.instance_uuid;
        return id;
    }

    // "<sub-task status> <result> | <parent message>".
    std::string stored(const Uuid& id) {
        // The cast gives both backends the same text. COALESCE turns a missing result or message
        // into "-", so a NULL can be told from an empty string.
        const std::string status = postgres() ? "CAST(d.status AS TEXT)" : "d.status";
        auto row = sql("SELECT " + status + " AS status, COALESCE(CAST(d.result AS TEXT), '-') AS result, "
                       "COALESCE(t.message, '-') AS message FROM durable_delegated_tasks d JOIN durable_tasks t ON "
                       "t.instance_uuid = d.parent_instance_uuid WHERE d.task_uuid = $1",
                       {db::Value(id)});
        if (row.size() != 1) return "none";
        auto result = row[0].get<std::string>("result").value();
        // Parsing and dumping again removes differences in spacing between the backends. The "-"
        // is no JSON and has to be skipped.
        if (result != "-") result = json::parse(result).dump();
        return row[0].get<std::string>("status").value() + " " + result + " | " +
               row[0].get<std::string>("message").value();
    }

    // State and result are ints, so that a result outside the enum can be sent. In these tests
    // state 2 leaves the sub-task running, 4 fails it, and 3 completes it if the result is 1.
    static proto::StateEvent report(const std::string& uuid, int state, int result, const std::string& message) {
        proto::StateEvent e;
        auto* u = e.mutable_task_state_update();
        u->set_uuid(uuid);
        u->set_state(static_cast<proto::TaskState>(state));
        u->set_result(static_cast<proto::TaskResult>(result));
        u->set_message(message);
        return e;
    }

    std::map<Uuid, Uuid> parents_;
};

// Sends seven reports over the stream, one per way a report can end, then compares the rows and
// the log. The sub-tasks have a parent each, so one report's message cannot cover up another's.
TEST_P(TaskReports, MessagesOutcomesAndForeignReports) {
    // Before apply(), which connects the manager that is in place at that moment.
    use_engine(durable_tasks::engine::DurableExecutionEngine::builder(
                   std::make_shared<db::repository::durable_task::DbPersistentStorage>(db()))
                   .build());
    const Uuid running = sub_task("n1"), done = sub_task("n1"), bad = sub_task("n1"), failed = sub_task("n1"),
               foreign = sub_task("n2");
    // The same id in capitals and braces. The report must still find the sub-task, so ids are
    // compared as parsed UUIDs and not as text.
    const std::string upper_braced = "{" + [&] {
        std::string s = done.to_string();
        for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return s;
    }() + "}";
    LogCapture log;
    apply({report(running.to_string(), 2, 0, "half way"), report(upper_braced, 3, 1, "all done"),
           report(bad.to_string(), 3, 7, "odd"), report(failed.to_string(), 4, 0, "disk full"),
           report(foreign.to_string(), 3, 1, "not mine"), report("abc", 3, 1, "no uuid"),
           report(Uuid::new_v4().to_string(), 3, 1, "nobody's")});
    EXPECT_EQ(stored(running), "RUNNING - | half way");
    EXPECT_EQ(stored(done), R"(COMPLETED {"Ok":{"message":"all done"}} | all done)");
    // The completion has the unreadable result 7, so the sub-task keeps running, yet the message
    // has already gone to its parent.
    EXPECT_EQ(stored(bad), "RUNNING - | odd");
    EXPECT_EQ(stored(failed), R"(FAILED {"Err":{"Error":"disk full"}} | disk full)");
    // The sender n1 does not own this sub-task, so neither its row nor its parent's message
    // changes.
    EXPECT_EQ(stored(foreign), "RUNNING - | -");
    const std::string text = log.text();
    const std::string target = "quelm_controller::task::node_delegated_task: ";
    EXPECT_NE(text.find("WARN  " + target + "Failed to parse completed node task: Invalid task result: 7"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("WARN  " + target + "Ignoring task update " + foreign.to_string() +
                        " from node n1: sub-task belongs to node n2"),
              std::string::npos);
    EXPECT_NE(text.find("Successfully notified durable engine about task " + failed.to_string() + " completion"),
              std::string::npos);
    // The random id belongs to no row and is refused by the engine. The foreign sub-task is turned
    // away earlier, with its own "Ignoring" line, and is not counted here.
    EXPECT_EQ(occurrences(text, "WARN  " + target + "Task "), 1u) << "only the unknown sub-task is refused";
    EXPECT_NE(text.find("gRPC Task update from n1: abc -> 3 (Result: 1, Message: no uuid)"), std::string::npos);
    // "abc" is no UUID. Its arrival is logged, as checked above, and it goes no further.
    EXPECT_EQ(text.find("for abc"), std::string::npos);
}

// The lines that `parts` name occur once each, in this order.
void expect_once_in_order(const std::string& text, const std::vector<std::string>& parts) {
    std::size_t last = 0;
    for (const auto& part : parts) {
        EXPECT_EQ(occurrences(text, part), 1u) << part;
        const auto at = text.find(part);
        // Equal positions are allowed, so a part may start where the previous one did.
        EXPECT_TRUE(at != std::string::npos && at >= last) << "out of order: " << part;
        // After a missing part the last known position stays, so the parts that follow are still
        // checked against it.
        if (at != std::string::npos) last = at;
    }
}

// A backlog is applied as one batch. A report that the database refuses fails alone, with its
// own lines, and the events around it are applied in stream order, each with its lines once
// (none from a run of the batch that was rolled back). Finished sub-tasks reach the engine after
// the rows; two reports on one sub-task reach it in stream order, so the first one decides.
TEST_P(TaskReports, BacklogWithARefusedReport) {
    // The refusal sits in the database, so it strikes when the row is written, in the middle of
    // the batch's transaction. PostgreSQL gets a constraint and SQLite a trigger with the same
    // effect.
    if (postgres())
        sql("ALTER TABLE vns ADD CONSTRAINT refuse_name CHECK (name <> 'refused')");
    else
        sql("CREATE TRIGGER refuse_name BEFORE INSERT ON vns WHEN NEW.name = 'refused' BEGIN SELECT "
            "RAISE(ABORT, 'refused name'); END");
    auto engine = std::make_shared<durable_tasks::engine::DurableExecutionEngine>(
        durable_tasks::engine::DurableExecutionEngine::builder(
            std::make_shared<db::repository::durable_task::DbPersistentStorage>(db()))
            .build());
    ASSERT_NO_FATAL_FAILURE(store_ve("n1", "ve-1", false));
    const Uuid started = sub_task("n1"), failed = sub_task("n1");
    auto vn = [](const std::string& name) {
        proto::StateEvent e;
        e.mutable_vn()->set_name(name);
        return e;
    };
    proto::StateEvent vn_delete;
    vn_delete.mutable_vn_delete()->set_name("net-a");
    // The refused VN stands between good events. The sub-task in failed gets a failure and later a
    // completion, ve-1 changes twice, and net-a is created and deleted again, so a wrong order
    // would change the final rows.
    const std::vector<proto::StateEvent> backlog = {
        ve_state("ve-1", 4),  vn("net-a"), report(failed.to_string(), 4, 0, "disk full"), vn("refused"),
        report(started.to_string(), 3, 1, "started"), ve_state("ve-1", 1), report(failed.to_string(), 3, 1, "late"),
        vn("net-b"),          vn_delete};
    // Discards the events published while the rows were prepared.
    events();
    LogCapture log;
    // Called directly instead of through the stream, so that the nine events certainly form one
    // batch.
    await(NodeManager::process_grpc_state_events(backlog, "n1", db(), engine));

    // The refused VN has no event, and neither do events from the attempt that was rolled back,
    // which would show up here as duplicates.
    EXPECT_EQ(summary(events()), (std::vector<std::string>{R"(StateUpdated ve ve-1 {"state":"RUNNING"})",
                                                            "Created vn net-a", R"(StateUpdated ve ve-1 {"state":"STOPPED"})",
                                                            "Created vn net-b", "Deleted vn net-a"}));
    EXPECT_EQ(rows("vns", "name", "net-b"), 1u);
    // The sum is zero only if both are gone: net-a was deleted by the last event and the refused
    // VN was never kept.
    EXPECT_EQ(rows("vns", "name", "net-a") + rows("vns", "name", "refused"), 0u);
    EXPECT_EQ(stored_ve_state("ve-1"), "STOPPED");
    EXPECT_EQ(stored(started), R"(COMPLETED {"Ok":{"message":"started"}} | started)");
    EXPECT_EQ(stored(failed), R"(FAILED {"Err":{"Error":"disk full"}} | disk full)");

    const std::string text = log.text();
    const std::string node = "INFO  quelm_controller::app::node: ";
    const std::string task = "quelm_controller::task::node_delegated_task: ";
    // The lines about the engine follow those about the rows, since the engine is told afterwards.
    // Among themselves they keep the order of the reports: the failure, then started, then the
    // late completion, which comes too late and is warned about.
    expect_once_in_order(text, {node + "gRPC VE state update from n1: ve-1 -> 4",
                                node + "Updated VE ve-1 state to RUNNING on node n1",
                                node + "gRPC VN update from n1: net-a",
                                node + "Stored VN net-a for node n1",
                                node + "gRPC Task update from n1: " + failed.to_string() + " -> 4",
                                node + "gRPC VN update from n1: refused",
                                "ERROR quelm_controller::app::node: Failed to store VN refused for node n1: ",
                                node + "gRPC Task update from n1: " + started.to_string() + " -> 3",
                                node + "gRPC VE state update from n1: ve-1 -> 1",
                                node + "Updated VE ve-1 state to STOPPED on node n1",
                                node + "gRPC Task update from n1: " + failed.to_string() + " -> 3",
                                node + "gRPC VN update from n1: net-b",
                                node + "Stored VN net-b for node n1",
                                node + "gRPC VN delete from n1: net-a",
                                node + "Deleted VN net-a for node n1",
                                "DEBUG " + task + "Successfully notified durable engine about task " + failed.to_string(),
                                "DEBUG " + task + "Successfully notified durable engine about task " + started.to_string(),
                                "WARN  " + task + "Task " + failed.to_string() +
                                    " not found in durable engine or notification failed: Task already completed"});
    // The success line must not appear for a write that failed, nor be left over from the attempt
    // that was rolled back.
    EXPECT_EQ(occurrences(text, "Stored VN refused"), 0u);
}

// Reports that follow a sub-task's outcome leave its parent's message as the outcome's report
// left it, whether they come in the outcome's batch or after it; a completion that cannot be
// read ends nothing, so the reports after it still count.
TEST_P(TaskReports, ReportsAfterAnOutcomeLeaveTheMessage) {
    auto engine = std::make_shared<durable_tasks::engine::DurableExecutionEngine>(
        durable_tasks::engine::DurableExecutionEngine::builder(
            std::make_shared<db::repository::durable_task::DbPersistentStorage>(db()))
            .build());
    struct Report {
        int state;
        int result;
        std::string message;
    };
    struct Case {
        std::vector<Report> reports;
        std::string stored;
    };
    // In the first two cases everything after the first readable outcome is ignored. In the third,
    // result 7 cannot be read, so the sub-task still runs and "after" replaces "odd" as the
    // parent's message.
    const std::vector<Case> cases = {
        {{{3, 1, "done"}, {2, 0, "late-progress"}, {4, 0, "late-fail"}}, R"(COMPLETED {"Ok":{"message":"done"}} | done)"},
        {{{2, 0, "half way"}, {4, 0, "disk full"}, {3, 1, "late"}, {1, 0, "later"}},
         R"(FAILED {"Err":{"Error":"disk full"}} | disk full)"},
        {{{3, 7, "odd"}, {2, 0, "after"}}, "RUNNING - | after"},
    };
    // In one batch the outcome has to be remembered within the batch; one by one it has to be
    // found in the database. Both ways must store the same.
    for (const bool batched : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE((batched ? "batched: " : "one by one: ") + c.stored);
            // A new sub-task for each run, since an outcome is final and would decide the next
            // case.
            const Uuid id = sub_task("n1");
            std::vector<proto::StateEvent> backlog;
            for (const auto& r : c.reports) backlog.push_back(report(id.to_string(), r.state, r.result, r.message));
            if (batched) {
                await(NodeManager::process_grpc_state_events(backlog, "n1", db(), engine));
            } else {
                for (const auto& e : backlog) await(NodeManager::process_grpc_state_events({e}, "n1", db(), engine));
            }
            EXPECT_EQ(stored(id), c.stored);
        }
    }
}

// A backlog of reports costs the same few statements whatever its length: one transaction, one
// read of the sub-tasks the reports name and one write of their parents' messages.
TEST_P(TaskReports, ABacklogOfReportsCostsAFewStatements) {
    std::vector<Uuid> ids;
    std::vector<proto::StateEvent> backlog;
    // Forty reports for forty different parents, and below a second one for the first parent,
    // which makes 41.
    for (int i = 0; i < 40; ++i) {
        ids.push_back(sub_task("n1"));
        backlog.push_back(report(ids.back().to_string(), 2, 0, "step " + std::to_string(i)));
    }
    backlog.push_back(report(ids.front().to_string(), 2, 0, "again"));
    // Lets through nothing but the connection's debug lines, so that counting lines counts
    // statements.
    LogCapture log("quelm_controller::db::connection=debug");
    // None of these reports finishes a sub-task, so no engine is needed.
    await(NodeManager::process_grpc_state_events(backlog, "n1", db(), nullptr));
    const std::string text = log.text();
    // Four lines: the begin and commit of the transaction, the read of the sub-tasks and the write
    // of the messages. One statement per report would give at least 41.
    EXPECT_EQ(occurrences(text, "DEBUG quelm_controller::db::connection: "), 4u) << text;
    EXPECT_EQ(occurrences(text, "ROLLBACK"), 0u);
    EXPECT_EQ(stored(ids.front()), "RUNNING - | again") << "the later message for one parent wins";
    EXPECT_EQ(stored(ids.back()), "RUNNING - | step 39");
}

// The outcomes of a batch's reports are stored by its transaction in one statement, after their
// parents' messages, and reach the steps that wait for them once it has committed. A sub-task
// that finished before keeps its outcome, and that one reaches its step.
TEST_P(TaskReports, OutcomesAreStoredInTheBatchsTransaction) {
    using durable_tasks::delegated_task::DelegatedTaskError;
    using durable_tasks::delegated_task::DelegatedTaskOutcome;
    auto engine = std::make_shared<durable_tasks::engine::DurableExecutionEngine>(
        durable_tasks::engine::DurableExecutionEngine::builder(
            std::make_shared<db::repository::durable_task::DbPersistentStorage>(db()))
            .build());
    const Uuid done = sub_task("n1"), failed = sub_task("n1"), before = sub_task("n1"), early = sub_task("n1");
    // Finishes this sub-task behind the engine's back, with a result that differs from the coming
    // report. Whether "first" or "second" comes out below tells which one won.
    sql(std::string("UPDATE durable_delegated_tasks SET status = ") +
            (postgres() ? "CAST('COMPLETED' AS task_status)" : "'COMPLETED'") +
            ", result = '{\"Ok\":{\"message\":\"first\"}}' WHERE task_uuid = $1",
        {db::Value(before)});
    // Registered before the batch, so these outcomes go to a waiter that already exists.
    auto done_wait = engine->waiter().register_waiter(done);
    auto failed_wait = engine->waiter().register_waiter(failed);
    auto before_wait = engine->waiter().register_waiter(before);
    // The warnings are needed for the refused report and the connection's debug lines for the
    // place of the COMMIT.
    LogCapture log("warn,quelm_controller::db::connection=debug");
    // `early` has no waiting step yet: its outcome is parked for the step that registers later.
    await(NodeManager::process_grpc_state_events(
        {report(done.to_string(), 3, 1, "all done"), report(failed.to_string(), 4, 0, "disk full"),
         report(before.to_string(), 3, 1, "second"), report(early.to_string(), 3, 1, "early")},
        "n1", db(), engine));
    const std::string text = log.text();
    const auto commit = text.find("DEBUG quelm_controller::db::connection: COMMIT");
    // Asserted, because substr below throws if the position is npos.
    ASSERT_NE(commit, std::string::npos) << text;
    // One UPDATE covers done, failed and early together. It stands before the COMMIT and none
    // follows, so the outcomes become visible together with the messages.
    EXPECT_EQ(occurrences(text.substr(0, commit), "UPDATE durable_delegated_tasks"), 1u) << text;
    EXPECT_EQ(occurrences(text.substr(commit), "UPDATE durable_delegated_tasks"), 0u) << text;
    EXPECT_EQ(occurrences(text, "ROLLBACK"), 0u);

    EXPECT_EQ(stored(done), R"(COMPLETED {"Ok":{"message":"all done"}} | all done)");
    EXPECT_EQ(stored(failed), R"(FAILED {"Err":{"Error":"disk full"}} | disk full)");
    // The parent's message is still missing: a report on a finished sub-task does not write one.
    EXPECT_EQ(stored(before), R"(COMPLETED {"Ok":{"message":"first"}} | -)");
    EXPECT_EQ(stored(early), R"(COMPLETED {"Ok":{"message":"early"}} | early)");
    EXPECT_EQ(done_wait.try_receive(), std::optional<DelegatedTaskOutcome>(json{{"message", "all done"}}));
    EXPECT_EQ(failed_wait.try_receive(),
              std::optional<DelegatedTaskOutcome>(tl::unexpected(DelegatedTaskError::error("disk full"))));
    // The waiter gets the stored outcome, "first", and not the one reported in this batch.
    EXPECT_EQ(before_wait.try_receive(), std::optional<DelegatedTaskOutcome>(json{{"message", "first"}}));
    auto early_wait = engine->waiter().register_waiter(early);
    EXPECT_EQ(early_wait.try_receive(), std::optional<DelegatedTaskOutcome>(json{{"message", "early"}}));
    // The late report is still warned about, even though the waiting step received the stored
    // outcome.
    EXPECT_EQ(occurrences(text, "WARN  quelm_controller::task::node_delegated_task: Task " + before.to_string() +
                                    " not found in durable engine or notification failed: Task already completed"),
              1u)
        << text;
}

// An outcome that the database refuses fails the batch's statement of outcomes; the step then
// writes each outcome by itself, so the refused one fails alone: its sub-task and its waiting
// step stay as they were, and the others are stored and delivered.
TEST_P(TaskReports, ARefusedOutcomeFailsAlone) {
    using durable_tasks::delegated_task::DelegatedTaskOutcome;
    // The rule looks at the result column of the sub-tasks. The message of the parent is in
    // another table, so the word "refused" can be stored there.
    if (postgres())
        sql("ALTER TABLE durable_delegated_tasks ADD CONSTRAINT refuse_outcome CHECK (result IS NULL OR "
            "CAST(result AS TEXT) NOT LIKE '%refused%')");
    else
        sql("CREATE TRIGGER refuse_outcome BEFORE UPDATE ON durable_delegated_tasks WHEN NEW.result LIKE '%refused%' "
            "BEGIN SELECT RAISE(ABORT, 'refused outcome'); END");
    auto engine = std::make_shared<durable_tasks::engine::DurableExecutionEngine>(
        durable_tasks::engine::DurableExecutionEngine::builder(
            std::make_shared<db::repository::durable_task::DbPersistentStorage>(db()))
            .build());
    const Uuid first = sub_task("n1"), refused = sub_task("n1"), last = sub_task("n1");
    auto first_wait = engine->waiter().register_waiter(first);
    auto refused_wait = engine->waiter().register_waiter(refused);
    auto last_wait = engine->waiter().register_waiter(last);
    LogCapture log("warn");
    // The refused report stands in the middle, so the sub-task after it shows that the single
    // writes go on after a failure.
    await(NodeManager::process_grpc_state_events({report(first.to_string(), 3, 1, "one"),
                                                  report(refused.to_string(), 3, 1, "refused"),
                                                  report(last.to_string(), 3, 1, "three")},
                                                 "n1", db(), engine));
    EXPECT_EQ(stored(first), R"(COMPLETED {"Ok":{"message":"one"}} | one)");
    // The message was stored although the outcome was not: losing the outcome does not undo the
    // rest of the batch.
    EXPECT_EQ(stored(refused), "RUNNING - | refused");
    EXPECT_EQ(stored(last), R"(COMPLETED {"Ok":{"message":"three"}} | three)");
    EXPECT_EQ(first_wait.try_receive(), std::optional<DelegatedTaskOutcome>(json{{"message", "one"}}));
    // Nothing was delivered, so the step is still waiting. It must not be told of an outcome that
    // the database does not hold.
    EXPECT_EQ(refused_wait.try_receive(), std::nullopt);
    EXPECT_EQ(last_wait.try_receive(), std::optional<DelegatedTaskOutcome>(json{{"message", "three"}}));
    const std::string text = log.text();
    // Together the two counts show that one report was warned about and that it was the refused
    // one.
    EXPECT_EQ(occurrences(text, "not found in durable engine or notification failed"), 1u) << text;
    EXPECT_EQ(occurrences(text, "Task " + refused.to_string() + " not found in durable engine"), 1u) << text;

    // The sub-task's wait is as before the report: a later one completes it.
    await(NodeManager::process_grpc_state_events({report(refused.to_string(), 3, 1, "accepted")}, "n1", db(),
                                                 engine));
    // The sub-task was still running, so this report counts as its first outcome and its message
    // replaces "refused" at the parent.
    EXPECT_EQ(stored(refused), R"(COMPLETED {"Ok":{"message":"accepted"}} | accepted)");
    EXPECT_EQ(refused_wait.try_receive(), std::optional<DelegatedTaskOutcome>(json{{"message", "accepted"}}));
}

QUELM_REPO_TEST_SUITE(StateEvents);
QUELM_REPO_TEST_SUITE(TaskReports);

}  // namespace
}  // namespace quelm_controller::app::node::test
