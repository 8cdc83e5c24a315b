// Node rows and their change events, on SQLite and PostgreSQL.
#include "db/repository/node.hpp"

#include "repo_fixture.hpp"

namespace quelm_controller::db::repository::node {
namespace {

using event::Operation;
using model::durable_task::ResourceType;
namespace c = condition;

// Fills the settings that vary between tests and fixes the rest, including the URL that the
// start-up test also uses. The last two optional settings stay empty.
config::NodeConfig configured(std::string id, std::string name = "Node", bool enabled = true) {
    return {std::move(id), std::move(name), "http://10.0.0.1:50051", enabled, "/ca.pem", std::nullopt, std::nullopt};
}

// Runs each test once per backend on a newly migrated database. The fixture subscribes to events
// only after migrating, so events() yields only what the test's own calls publish. Events pile up
// until they are read, so a test drops those of its preparation before it checks a later call.
class NodeRepo : public test::RepoTest {
protected:
    // Reports an error as a failed check and goes on. An error or an empty result gives a default
    // Model, so the caller never dereferences a missing value.
    Model store(config::NodeConfig node) {
        auto stored = run(NodeRepository::create_or_update(db(), std::move(node)));
        EXPECT_TRUE(stored.has_value()) << stored.error().display();
        return stored && *stored ? **stored : Model{};
    }
    // Empties the event queue and requires exactly one event in it, so two calls in a row check
    // two separate writes. The ASSERT leaves only this helper, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop the test too.
    void expect_one(Operation op, const std::string& node_id) {
        auto got = events();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].operation, op);
        EXPECT_EQ(got[0].resource_type, ResourceType::node);
        EXPECT_EQ(got[0].resource_id, node_id);
        // For an event about a node, its identifier travels in resource_id; node_id stays empty.
        EXPECT_FALSE(got[0].node_id.has_value());
        EXPECT_FALSE(got[0].request_id.has_value());
        EXPECT_TRUE(got[0].extra.empty());
    }
};

TEST_P(NodeRepo, ConfiguredNodeIsInsertedThenUpdatedInPlace) {
    auto first = store(configured("n1", "Node 1", false));
    ASSERT_NO_FATAL_FAILURE(expect_one(Operation::Created, "n1"));
    // PostgreSQL keeps the state in an enumeration type, so it is cast to text there to be read as
    // a string on both backends.
    auto rows = sql("SELECT node_id, name, enabled, " +
                    std::string(postgres() ? "CAST(connection_state AS TEXT)" : "connection_state") +
                    " AS state, last_seen, reconnect_attempts, server FROM nodes");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].get<std::string>("state").value(), "DISCONNECTED");
    EXPECT_EQ(rows[0].get<std::int64_t>("last_seen").value(), 0);
    EXPECT_EQ(rows[0].get<std::int64_t>("reconnect_attempts").value(), 0);
    EXPECT_EQ(rows[0].get<std::optional<std::string>>("server").value(), std::nullopt);
    EXPECT_FALSE(first.enabled);
    EXPECT_LE(first.created_at, first.updated_at);

    // Puts the row in a state other than the initial one, so the next store can show what it does
    // to that column. The event of this update is then dropped.
    ASSERT_EQ(run(NodeRepository::update_connection_state(db(), "n1", ConnectionState::CONNECTED)).value(), 1u);
    (void)events();
    auto second = store(configured("n1", "Renamed", true));
    ASSERT_NO_FATAL_FAILURE(expect_one(Operation::Updated, "n1"));
    // An unchanged id and creation time tell an update of the existing row from a delete followed
    // by an insert, which would also leave one row.
    EXPECT_EQ(second.id, first.id);
    EXPECT_EQ(second.created_at, first.created_at);
    EXPECT_GT(second.updated_at, first.updated_at);
    EXPECT_EQ(second.name, "Renamed");
    EXPECT_TRUE(second.enabled);
    // Storing the configuration again resets the state: the row was CONNECTED just before.
    EXPECT_EQ(second.connection_state, ConnectionState::DISCONNECTED);
    EXPECT_EQ(run(NodeRepository::list(db())).value().size(), 1u);
}

TEST_P(NodeRepo, StateAndServerUpdatesTouchOnlyTheirColumnsAndSkipUnknownNodes) {
    auto before = store(configured("n1"));
    (void)events();
    // An unknown node is no error: the call succeeds with a count of 0 rows and publishes nothing.
    EXPECT_EQ(run(NodeRepository::update_connection_state(db(), "nope", ConnectionState::ERROR)).value(), 0u);
    EXPECT_EQ(run(NodeRepository::update_server(db(), "nope", dto::compute::ServerInfo{})).value(), 0u);
    EXPECT_TRUE(events().empty());

    EXPECT_EQ(run(NodeRepository::update_connection_state(db(), "n1", ConnectionState::ERROR)).value(), 1u);
    ASSERT_NO_FATAL_FAILURE(expect_one(Operation::Updated, "n1"));
    auto errored = run(NodeRepository::get_by_id(db(), "n1")).value().value();
    EXPECT_EQ(errored.connection_state, ConnectionState::ERROR);
    // A state change leaves updated_at alone although it publishes an Updated event, whereas the
    // server update below moves it forward.
    EXPECT_EQ(errored.updated_at, before.updated_at);

    EXPECT_EQ(run(NodeRepository::update_server(db(), "n1", dto::compute::ServerInfo{})).value(), 1u);
    ASSERT_NO_FATAL_FAILURE(expect_one(Operation::Updated, "n1"));
    auto served = run(NodeRepository::get_by_id(db(), "n1")).value().value();
    EXPECT_GT(served.updated_at, before.updated_at);
    ASSERT_TRUE(served.server.has_value());
    // Even a default ServerInfo is stored as its JSON, so the column is no longer NULL as it was
    // after the insert.
    EXPECT_EQ(*served.server, dto::compute::ServerInfo{}.to_json());
}

TEST_P(NodeRepo, DeleteAndFilteredList) {
    store(configured("a"));
    store(configured("b"));
    store(configured("c"));
    ASSERT_EQ(run(NodeRepository::update_connection_state(db(), "b", ConnectionState::CONNECTED)).value(), 1u);
    (void)events();

    // db_operand supplies the state as a filter value in the form each backend can compare with
    // its column.
    auto connected = run(NodeRepository::list_filtered(
                             db(), c::eq(c::Column("connection_state"), model::node::db_operand(ConnectionState::CONNECTED))))
                         .value();
    ASSERT_EQ(connected.size(), 1u);
    EXPECT_EQ(connected[0].node_id, "b");
    EXPECT_EQ(run(NodeRepository::list_filtered(db(), c::Condition::all())).value().size(), 3u);

    // Deleting an absent node succeeds but publishes nothing, so a Deleted event stands for a row
    // that was really there.
    ASSERT_TRUE(run(NodeRepository::delete_by_id(db(), "missing")).has_value());
    EXPECT_TRUE(events().empty());
    ASSERT_TRUE(run(NodeRepository::delete_by_id(db(), "b")).has_value());
    ASSERT_NO_FATAL_FAILURE(expect_one(Operation::Deleted, "b"));
    // A missing row reads as a successful result holding an empty optional, unlike the failed
    // reads in the next test.
    EXPECT_FALSE(run(NodeRepository::get_by_id(db(), "b")).value().has_value());
}

TEST_P(NodeRepo, UnreadableRowsFailTheRead) {
    if (postgres()) GTEST_SKIP() << "PostgreSQL checks the enumeration itself";
    store(configured("n1"));
    // Raw SQL bypasses the repository to plant a text it would not write. The lower-case spelling
    // shows that stored states are matched by exact case.
    sql("UPDATE nodes SET connection_state = 'connected'");
    auto bad_state = run(NodeRepository::get_by_id(db(), "n1"));
    ASSERT_FALSE(bad_state.has_value());
    EXPECT_EQ(bad_state.error().message, "unexpected value for ConnectionState enum: connected");

    // The state is made valid again so that the NULL in last_seen is the only cause left. One
    // unreadable row fails the whole list instead of being left out.
    sql("UPDATE nodes SET connection_state = 'CONNECTED', last_seen = NULL");
    EXPECT_FALSE(run(NodeRepository::list(db())).has_value());
}

QUELM_REPO_TEST_SUITE(NodeRepo);

}  // namespace
}  // namespace quelm_controller::db::repository::node
