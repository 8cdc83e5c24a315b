// VN rows: upserts, deletions with their events, keyset pages and the page with tasks.
#include "db/repository/durable_task.hpp"
#include "db/repository/vn.hpp"

#include "repo_fixture.hpp"

#include <set>

namespace quelm_controller::db::repository::vn {
namespace {

using api::field::Field;
using Dir = api::schema::SortDirection;

using event::Operation;
using model::durable_task::ResourceType;
namespace c = condition;

// Fills only the name and node of an otherwise default update, so each test adds just the members
// it wants the report to carry.
dto::compute::VnUpdate reported(std::string name, std::string node) {
    dto::compute::VnUpdate u;
    u.name = std::move(name);
    u.node_id = std::move(node);
    return u;
}

class VnRepo : public test::RepoTest {
protected:
    // gtest evaluates the streamed error only when the expectation fails, so error() is not read
    // on success. After a failure the caller gets a default Model and the test goes on.
    Model upsert(dto::compute::VnUpdate u) {
        auto stored = run(VnRepository::create_or_update(db(), std::move(u)));
        EXPECT_TRUE(stored.has_value()) << stored.error().display();
        return stored ? *stored : Model{};
    }
    // Renders each event as "Operation id@node", with "-" for an absent node. Every call takes the
    // events gathered since the last one: the second call in the upsert test sees "Updated br0@n1"
    // and no longer the "Created" before it.
    std::vector<std::string> ops() {
        std::vector<std::string> out;
        for (auto& e : events()) {
            EXPECT_EQ(e.resource_type, ResourceType::vn);
            out.push_back(std::string(event::operation_name(e.operation)) + " " + e.resource_id + "@" +
                          e.node_id.value_or("-"));
        }
        return out;
    }
};

TEST_P(VnRepo, UpsertInsertsWithDefaultsThenChangesOnlyCarriedMembers) {
    auto created = upsert(reported("br0", "n1"));
    EXPECT_EQ(created.vlan_tag, 0);
    EXPECT_FALSE(created.enabled);
    EXPECT_EQ(created.description, "");
    EXPECT_EQ(ops(), std::vector<std::string>{"Created br0@n1"});

    // The same name and node address the stored row, so this second report has to change it and
    // keep its id, not insert another.
    auto u = reported("br0", "n1");
    u.description = "bridge";
    auto updated = upsert(u);
    EXPECT_EQ(updated.id, created.id);
    EXPECT_EQ(updated.description, "bridge");
    EXPECT_EQ(updated.created_at, created.created_at);
    EXPECT_GT(updated.updated_at, created.updated_at);
    EXPECT_EQ(ops(), std::vector<std::string>{"Updated br0@n1"});

    auto no_name = reported("x", "n1");
    // Each key member is dropped in turn. The error must name the missing one, and the check after
    // both shows that a refused report publishes no event.
    no_name.name.reset();
    EXPECT_EQ(run(VnRepository::create_or_update(db(), no_name)).error().message, "name is required for new VN");
    auto no_node = reported("br1", "n1");
    no_node.node_id.reset();
    EXPECT_EQ(run(VnRepository::create_or_update(db(), no_node)).error().message, "node_id is required for new VN");
    EXPECT_TRUE(events().empty());
}

TEST_P(VnRepo, DeletionsPublishOneEventPerRemovedRow) {
    for (auto name : {"a", "b", "c"}) upsert(reported(name, "n1"));
    // The name "a" now exists on two nodes, so a deletion that looked at the name alone would also
    // take the row of n1.
    upsert(reported("a", "n2"));
    (void)events();
    // Removing a row that does not exist counts as success, and for a whole node as a count of 0.
    // Neither may publish an event.
    ASSERT_TRUE(run(VnRepository::delete_by_name_and_node(db(), "zz", "n1")).has_value());
    EXPECT_EQ(run(VnRepository::delete_by_node_id(db(), "n9")).value(), 0u);
    EXPECT_TRUE(events().empty());
    ASSERT_TRUE(run(VnRepository::delete_by_name_and_node(db(), "a", "n2")).has_value());
    EXPECT_EQ(ops(), std::vector<std::string>{"Deleted a@n2"});
    // The count of 3 also proves that the deletion of a@n2 left a@n1 in place.
    EXPECT_EQ(run(VnRepository::delete_by_node_id(db(), "n1")).value(), 3u);
    auto got = ops();
    // The order in which a node's rows go is left open, so the events are compared as a set. A set
    // hides duplicates, hence the separate size check.
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()),
              (std::set<std::string>{"Deleted a@n1", "Deleted b@n1", "Deleted c@n1"}));
    EXPECT_EQ(got.size(), 3u);
}

TEST_P(VnRepo, KeysetPagesCountAndPageWithTasks) {
    // The rows go in unsorted, so the order of a page must come from the query. "b" exists on two
    // nodes, which makes node_id the deciding second sort field.
    for (auto [name, node] : {std::pair{"b", "q"}, {"a", "p"}, {"b", "p"}, {"c", "p"}}) upsert(reported(name, node));
    const std::vector<SortField> sort{{Field::name, Dir::asc}, {Field::node_id, Dir::asc}};
    auto names = [&](std::optional<std::vector<CursorValue>> cursor, std::uint16_t limit) {
        std::vector<std::string> out;
        auto rows = run(VnRepository::get_all_paginated(db(), c::Condition::all(), {sort, cursor, limit}));
        EXPECT_TRUE(rows.has_value());
        if (rows)
            for (auto& v : *rows) out.push_back(v.name + v.node_id);
        return out;
    };
    EXPECT_EQ(names(std::nullopt, 2), (std::vector<std::string>{"ap", "bp"}));
    // The cursor holds the sort values of the last row of the page before, "bp". The next rows are
    // those after that pair: "bq" has the same name but a greater node, then comes "cp". Comparing
    // the name alone would lose "bq".
    EXPECT_EQ(names(std::vector<CursorValue>{"b", "p"}, 10), (std::vector<std::string>{"bq", "cp"}));
    // One cursor value for two sort fields is refused with an error; the missing value is not
    // filled in.
    EXPECT_EQ(run(VnRepository::get_all_paginated(db(), c::Condition::all(),
                                                  {sort, std::vector<CursorValue>{"b"}, 10}))
                  .error()
                  .message,
              "Cursor length must match sort fields length");
    EXPECT_EQ(run(VnRepository::get_count(db(), c::eq(c::Column("node_id"), Value("p")))).value(), 3u);

    // Starts a deletion task for a VN. Of the four tasks made below, just the first may show up in
    // the page, as each of the others misses one condition.
    auto start = [&](std::string node, std::string resource) {
        return started_task(std::move(node), std::move(resource), model::durable_task::OperationType::delete_,
                            ResourceType::vn);
    };
    auto mine = start("p", "b");
    start("q", "c");  // "c" on another node
    auto finished = start("p", "a");
    // The status is written straight to the row, which leaves a task with the right node, resource
    // and type that is no longer running.
    sql("UPDATE durable_tasks SET status = 'FAILED' WHERE instance_uuid = $1", {Value(finished.instance_uuid)});
    auto other_type = start("p", "a");  // running, but a VE's task under the same id
    sql("UPDATE durable_tasks SET resource_type = 've' WHERE instance_uuid = $1", {Value(other_type.instance_uuid)});
    const std::vector<SortField> desc{{Field::name, Dir::desc}, {Field::node_id, Dir::asc}};
    auto page = run(VnRepository::get_all_paginated_with_tasks(db(), c::Condition::all(), {desc, std::nullopt, 10}))
                    .value();
    std::vector<std::string> order;
    for (auto& row : page) order.push_back(row.vn.name + row.vn.node_id + ":" + std::to_string(row.tasks.size()));
    // Names descend while nodes ascend within a name, so "bp" stands before "bq". The task for "b"
    // on node p counts for "bp" alone; "cp" stays at 0 because the task for "c" is on q, and "ap"
    // because its two tasks are a failed one and one of another type.
    EXPECT_EQ(order, (std::vector<std::string>{"cp:0", "bp:1", "bq:0", "ap:0"}));
    EXPECT_EQ(page[1].tasks.at(0).instance_uuid, mine.instance_uuid);
}

QUELM_REPO_TEST_SUITE(VnRepo);

}  // namespace
}  // namespace quelm_controller::db::repository::vn
