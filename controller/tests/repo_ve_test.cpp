// VE rows: upserts with their two events, state changes, deletions, keyset pages and the page
// with running tasks, on both backends.
#include "db/repository/durable_task.hpp"
#include "db/repository/ve.hpp"

#include "repo_fixture.hpp"

#include <set>
#include <tuple>

namespace quelm_controller::db::repository::ve {
namespace {

using api::field::Field;
using Dir = api::schema::SortDirection;

using event::Operation;
using model::durable_task::ResourceType;
namespace c = condition;

// Leaves kind, state, sizes and extra unset, so a first insert stores the defaults for them.
// Hostname and description are set because hostname has no default: an insert without it is
// refused by the database.
dto::compute::VeUpdate reported(std::string uuid, std::string node, std::string name = "vm") {
    dto::compute::VeUpdate u;
    u.uuid = std::move(uuid);
    u.node_id = std::move(node);
    u.name = std::move(name);
    u.hostname = "host";
    u.description = "desc";
    return u;
}

class VeRepo : public test::RepoTest {
protected:
    // The node argument is separate from u.node_id, and the two must be kept in step by the
    // caller: a test that reports from another node has to change both.
    Model upsert(dto::compute::VeUpdate u, std::string node = "n1") {
        auto stored = run(VeRepository::create_or_update(db(), std::move(node), std::move(u)));
        EXPECT_TRUE(stored.has_value()) << stored.error().display();
        return stored ? *stored : Model{};
    }
    // Pairs each operation with its extra as compact JSON text, or "" when there is none, so that
    // a state event can be compared with a literal such as {"state":"unknown"}. The events are
    // used up by the call.
    std::vector<std::pair<Operation, std::string>> kinds() {
        std::vector<std::pair<Operation, std::string>> out;
        for (auto& e : events()) {
            EXPECT_EQ(e.resource_type, ResourceType::ve);
            out.emplace_back(e.operation, e.extra.empty() ? "" : e.extra.dump());
        }
        return out;
    }
    // Writes each row as name/uuid/node_id, the three values that the sort orders use to break
    // ties, so an expected page can be read straight off the literals.
    std::vector<std::string> page_names(PaginationParams page, c::Condition filter = c::Condition::all()) {
        auto rows = run(VeRepository::get_all_paginated(db(), std::move(filter), std::move(page)));
        EXPECT_TRUE(rows.has_value()) << rows.error().display();
        std::vector<std::string> out;
        if (rows)
            for (auto& r : *rows) out.push_back(r.name + "/" + r.uuid + "/" + r.node_id);
        return out;
    }
};

TEST_P(VeRepo, NewVeTakesDefaultsAndPublishesCreatedThenStateUpdated) {
    dto::compute::VeUpdate u;
    u.uuid = "u1";
    u.node_id = "n1";
    u.hostname = "h";
    u.description = "d";
    auto row = upsert(u);
    EXPECT_EQ(row.name, "Unknown VE");
    EXPECT_EQ(row.kind, "unknown");
    EXPECT_EQ(row.state, "unknown");
    EXPECT_EQ(row.vcpus, 0);
    EXPECT_EQ(row.memory, 0);
    EXPECT_EQ(row.disks.value(), nlohmann::json::array());
    EXPECT_EQ(row.ifaces.value(), nlohmann::json::array());
    EXPECT_FALSE(row.is_template);
    EXPECT_EQ(row.os_distro, "");
    EXPECT_EQ(row.extra.value(), nlohmann::json::object());
    // The order matters: Created comes first, and the state follows in its own event even though
    // the update carried no state and the default was stored.
    EXPECT_EQ(kinds(), (std::vector<std::pair<Operation, std::string>>{{Operation::Created, ""},
                                                                        {Operation::StateUpdated, R"({"state":"unknown"})"}}));
}

TEST_P(VeRepo, RefusedUpsertsPublishNothing) {
    // One good row goes in first, so the closing count can show that the refused inserts left the
    // table as it was.
    upsert(reported("u0", "n1"));
    (void)events();
    struct Case {
        dto::compute::VeUpdate update;
        std::string message;  // empty: the database's own refusal
    };
    // Each copy lacks exactly one member. The first two are refused by the repository with a fixed
    // message, while the missing hostname gets as far as the database, whose text differs by
    // backend and so is not compared.
    dto::compute::VeUpdate no_uuid = reported("x", "n1");
    no_uuid.uuid.reset();
    dto::compute::VeUpdate no_node = reported("u2", "n1");
    no_node.node_id.reset();
    dto::compute::VeUpdate no_hostname = reported("u3", "n1");
    no_hostname.hostname.reset();
    const Case cases[] = {{no_uuid, "UUID is required for new VE"},
                          {no_node, "node_id is required for new VE"},
                          {no_hostname, ""}};
    for (const auto& k : cases) {
        auto out = run(VeRepository::create_or_update(db(), "n1", k.update));
        ASSERT_FALSE(out.has_value());
        if (!k.message.empty()) {
            EXPECT_EQ(out.error().message, k.message);
        }
    }
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(sql("SELECT id FROM ves").size(), 1u);
}

TEST_P(VeRepo, ExistingVeChangesOnlyWhatTheReportCarriesAndMayMoveNode) {
    auto u = reported("u1", "n1", "first");
    u.vcpus = 2;
    u.memory = 4096;
    u.extra = dto::compute::VeExtra{};
    u.extra->efi_boot = true;
    auto first = upsert(u);
    // The fallback passed to value() is false, so this also fails if the key was never stored.
    EXPECT_EQ(first.extra.value().value("efi_boot", false), true);
    (void)events();

    // A report with nothing but the key and a state: name, vcpus and extra must survive it, while
    // updated_at must move strictly forward.
    dto::compute::VeUpdate state_only;
    state_only.uuid = "u1";
    state_only.node_id = "n1";
    state_only.state = "RUNNING";
    auto second = upsert(state_only);
    EXPECT_EQ(second.id, first.id);
    EXPECT_EQ(second.name, "first");
    EXPECT_EQ(second.vcpus, 2);
    EXPECT_EQ(second.state, "RUNNING");
    EXPECT_EQ(second.created_at, first.created_at);
    EXPECT_GT(second.updated_at, first.updated_at);
    EXPECT_EQ(second.extra, first.extra);
    // A change to an existing row also gives two events, the general one first and then the state
    // with its new value.
    EXPECT_EQ(kinds(), (std::vector<std::pair<Operation, std::string>>{{Operation::Updated, ""},
                                                                        {Operation::StateUpdated, R"({"state":"RUNNING"})"}}));

    // A VE is looked up by UUID alone here, so a report from n2 moves the row and keeps its id.
    // Templates differ: there the same UUID on another node makes a second row.
    auto moved_update = state_only;
    moved_update.node_id = "n2";
    auto moved = upsert(moved_update, "n2");
    EXPECT_EQ(moved.id, first.id);
    EXPECT_EQ(moved.node_id, "n2");
    auto got = events();
    // Checked with ASSERT because the next line indexes into the vector.
    ASSERT_EQ(got.size(), 2u);
    // The event names the node the VE has moved to, not the one it left.
    EXPECT_EQ(got[0].node_id, std::optional<std::string>("n2"));
}

// The second u1 row is inserted with plain SQL because an upsert from n3 would move the n1 row
// there instead of adding one. It proves that state changes and deletions match on UUID and node
// together.
TEST_P(VeRepo, StateChangesAndDeletions) {
    upsert(reported("u1", "n1"));
    upsert(reported("u2", "n1"));
    upsert(reported("u3", "n1"));
    upsert(reported("u4", "n2"));
    (void)events();

    // The same UUID stored on another node too: only the reporting node's row changes.
    sql("INSERT INTO ves (node_id, uuid, name, kind, state, vcpus, memory, disks, cdroms, ifaces, is_template, "
        "hostname, description, os_distro, extra, created_at, updated_at) VALUES ('n3', 'u1', 'other', 'VM', "
        "'RUNNING', 1, 1, '[]', '[]', '[]', " + std::string(postgres() ? "false" : "0") +
            ", 'h', 'd', '', '{}', $1, $1)",
        {Value(Timestamp::now())});
    // Two things can go wrong, a failed query and a row that is not there, hence the double check.
    // Either one records a failure and gives an empty Model, so later comparisons fail without
    // dereferencing nothing.
    auto row = [this](const char* uuid, const char* node) {
        auto got = run(VeRepository::get_by_uuid_and_node_id(db(), uuid, node));
        EXPECT_TRUE(got && *got) << uuid << " on " << node;
        return got && *got ? **got : Model{};
    };
    const Model before = row("u1", "n1");

    // u1 exists, but not on n2: the call succeeds with false, writes nothing and publishes
    // nothing.
    EXPECT_FALSE(run(VeRepository::update_state(db(), "n2", "u1", "STOPPED")).value());
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(run(VeRepository::update_state(db(), "n1", "u1", "STOPPED")).value());
    // Just the state event, with no Updated before it as an upsert would give.
    EXPECT_EQ(kinds(), (std::vector<std::pair<Operation, std::string>>{{Operation::StateUpdated, R"({"state":"STOPPED"})"}}));
    const Model after = row("u1", "n1");
    EXPECT_EQ(after.state, "STOPPED");
    // Equal times are accepted here, unlike after an upsert, where the tests ask for a later one.
    EXPECT_GE(after.updated_at, before.updated_at);
    // Compares the fields that must not change as one tuple; state and updated_at are left out on
    // purpose.
    EXPECT_EQ(std::tie(after.id, after.name, after.hostname, after.disks, after.created_at),
              std::tie(before.id, before.name, before.hostname, before.disks, before.created_at));
    EXPECT_EQ(row("u1", "n3").state, "RUNNING");
    // u2 was stored without a state and so holds "unknown"; a match on the node alone would have
    // stopped it too.
    EXPECT_NE(row("u2", "n1").state, "STOPPED");
    // The state is written even when it is the stored one.
    EXPECT_TRUE(run(VeRepository::update_state(db(), "n1", "u1", "STOPPED")).value());
    EXPECT_EQ(kinds().size(), 1u);
    // Removes the extra u1 so that n1 is left with u1, u2 and u3, the three rows counted further
    // down.
    ASSERT_EQ(run(VeRepository::delete_by_uuid_and_node_id(db(), "u1", "n3")).value(), 1u);
    (void)events();

    EXPECT_EQ(run(VeRepository::delete_by_uuid_and_node_id(db(), "nope", "n1")).value(), 0u);
    EXPECT_EQ(run(VeRepository::delete_by_uuid_and_node_id(db(), "u4", "n2")).value(), 1u);
    auto got = events();
    // A single event for both calls, so the deletion that matched no row was silent.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].operation, Operation::Deleted);
    EXPECT_EQ(got[0].resource_id, "u4");
    EXPECT_EQ(run(VeRepository::delete_by_node_id(db(), "n1")).value(), 3u);
    // Clearing a node publishes nothing for VEs, whereas templates get one "bulk" event.
    EXPECT_TRUE(events().empty());
}

TEST_P(VeRepo, KeysetPagesInBothDirectionsWithTies) {
    // Names tie across nodes and UUIDs (one UUID on two nodes); uuid, then node_id break the ties.
    const std::tuple<const char*, const char*, const char*> rows[] = {
        {"b", "u2", "n1"}, {"a", "u0", "n1"}, {"b", "u1", "n2"}, {"b", "u1", "n1"}, {"c", "u3", "n1"}};
    // Counts down once per row, after the insert has used it. Odd values gain 9 and even ones 0: 5
    // gives 59, 4 gives 40, 3 gives 39, 2 gives 20 and 1 gives 19.
    int vcpus = 5;
    for (auto [name, uuid, node] : rows)
        sql("INSERT INTO ves (node_id, uuid, name, kind, state, vcpus, memory, disks, cdroms, ifaces, is_template, "
            "hostname, description, os_distro, extra, created_at, updated_at) VALUES ($1, $2, $3, 'VM', 'RUNNING', "
            "$4, 1, '[]', '[]', '[]', " + std::string(postgres() ? "false" : "0") + ", 'h', 'd', '', '{}', $5, $5)",
            {Value(node), Value(uuid), Value(name), Value(vcpus * 10 + (vcpus % 2 ? 9 : 0)), Value(Timestamp::now())}),
            --vcpus;

    const std::vector<SortField> asc{{Field::name, Dir::asc}, {Field::uuid, Dir::asc}, {Field::node_id, Dir::asc}};
    // Only the name runs downwards. With mixed directions one tuple comparison cannot express
    // "after the cursor", so each field needs its own comparison.
    const std::vector<SortField> desc{{Field::name, Dir::desc}, {Field::uuid, Dir::asc}, {Field::node_id, Dir::asc}};
    EXPECT_EQ(page_names({asc, std::nullopt, 3}),
              (std::vector<std::string>{"a/u0/n1", "b/u1/n1", "b/u1/n2"}));
    // The cursor is the last row of the page above. The next page starts strictly after it, so
    // b/u1/n2 is not repeated and nothing between is skipped.
    EXPECT_EQ(page_names({asc, std::vector<CursorValue>{"b", "u1", "n2"}, 3}),
              (std::vector<std::string>{"b/u2/n1", "c/u3/n1"}));
    // Within the tied "b" rows, uuid and node_id still ascend: after b/u1/n1 come b/u1/n2 and
    // b/u2/n1, and then the name drops to "a".
    EXPECT_EQ(page_names({desc, std::vector<CursorValue>{"b", "u1", "n1"}, 10}),
              (std::vector<std::string>{"b/u1/n2", "b/u2/n1", "a/u0/n1"}));
    // vcpus 59, 40, 39, 20, 19 in insert order, then 100 for "c": as text 100 would sort first.
    sql("UPDATE ves SET vcpus = 100 WHERE name = 'c'");
    const std::vector<SortField> by_vcpus{{Field::vcpus, Dir::asc}, {Field::uuid, Dir::asc}, {Field::node_id, Dir::asc}};
    auto all = page_names({by_vcpus, std::nullopt, 10});
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all.back(), "c/u3/n1");
    // Above 39 lie 40, 59 and 100. Compared as text, "100" would fall below "39" and c/u3/n1 would
    // be missing from this page.
    EXPECT_EQ(page_names({by_vcpus, std::vector<CursorValue>{39, "u1", "n2"}, 10}),
              (std::vector<std::string>{"a/u0/n1", "b/u2/n1", "c/u3/n1"}));

    // Two cursor values for three sort fields: refused with a message, not padded or cut to fit.
    auto bad = run(VeRepository::get_all_paginated(db(), c::Condition::all(),
                                                   {asc, std::vector<CursorValue>{"b", "u1"}, 3}));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message, "Cursor length must match sort fields length");

    EXPECT_EQ(run(VeRepository::get_count(db(), c::eq(c::Column("name"), Value("b")))).value(), 3u);
    EXPECT_EQ(page_names({asc, std::nullopt, 10}, c::eq(c::Column("node_id"), Value("n2"))),
              (std::vector<std::string>{"b/u1/n2"}));
}

TEST_P(VeRepo, PageWithTasksGroupsRunningTasksInSortOrder) {
    upsert(reported("u1", "n1", "zeta"));
    upsert(reported("u2", "n1", "alpha"));
    upsert(reported("u3", "n1", "mid"));
    auto task = [&](std::string node, std::string resource) {
        return started_task(std::move(node), std::move(resource), model::durable_task::OperationType::start,
                            ResourceType::ve);
    };
    task("n1", "u1");
    // There is no WHERE clause, so this must run while the first task is the only one. It leaves
    // u1 with a finished task that the page must not show.
    sql(std::string("UPDATE durable_tasks SET status = ") + (postgres() ? "'COMPLETED'" : "'COMPLETED'"));
    // To give u1 two running tasks, t2 is parked under the id u1x while t3 starts, and is then
    // moved back.
    auto t2 = task("n1", "u1");
    sql("UPDATE durable_tasks SET resource_id = 'u1x' WHERE instance_uuid = $1", {Value(t2.instance_uuid)});
    auto t3 = task("n1", "u1");  // t2 moved away above, so u1 is free again
    sql("UPDATE durable_tasks SET resource_id = 'u1' WHERE instance_uuid = $1", {Value(t2.instance_uuid)});
    task("n2", "u2");  // another node's task with u2's id
    auto t4 = task("n1", "u3");

    auto page = run(VeRepository::get_all_paginated_with_tasks(
                        db(), c::Condition::all(), {{{Field::name, Dir::asc}, {Field::uuid, Dir::asc}}, std::nullopt, 10}))
                    .value();
    ASSERT_EQ(page.size(), 3u);
    EXPECT_EQ(page[0].ve.name, "alpha");
    // The task for u2 was started on n2 while the row is on n1, so matching on the resource id
    // alone would wrongly put it here.
    EXPECT_TRUE(page[0].tasks.empty());
    EXPECT_EQ(page[1].ve.name, "mid");
    ASSERT_EQ(page[1].tasks.size(), 1u);
    EXPECT_EQ(page[1].tasks[0].instance_uuid, t4.instance_uuid);
    EXPECT_EQ(page[2].ve.name, "zeta");
    // Compared as a set because the order of tasks within a row is not part of what is tested.
    // Equality also shows that the completed task was left out.
    std::set<Uuid> ids;
    for (auto& t : page[2].tasks) ids.insert(t.instance_uuid);
    EXPECT_EQ(ids, (std::set<Uuid>{t2.instance_uuid, t3.instance_uuid}));
}

QUELM_REPO_TEST_SUITE(VeRepo);

}  // namespace
}  // namespace quelm_controller::db::repository::ve
