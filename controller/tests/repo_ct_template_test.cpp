// Container OS template rows: both upsert paths, the "bulk" deletion and keyset pages.
#include "db/repository/ct_template.hpp"

#include "repo_fixture.hpp"

#include "quelm/common/proto/compute.hpp"

#include <quelm/common/log.hpp>

namespace quelm_controller::db::repository::ct_template {
namespace {

using api::field::Field;
using Dir = api::schema::SortDirection;

using event::Operation;
using model::durable_task::ResourceType;
namespace c = condition;

// Takes the architecture as a plain number so that a test can also send one without a name: 1 is
// stored as ARCH_32, 2 as ARCH_64 and 7 as UNKNOWN.
protocol::CtTemplate reported(std::string name, int arch = 2, std::string description = "d") {
    protocol::CtTemplate t;
    t.set_name(std::move(name));
    t.set_description(std::move(description));
    t.set_os_type("linux");
    t.set_os_distro("debian");
    t.set_arch(static_cast<protocol::Architecture>(arch));
    t.set_is_cached(true);
    return t;
}

class CtTemplateRepo : public test::RepoTest {
protected:
    // Takes the events published since the last look and shortens each to a line such as "Created
    // deb12@n1", with "-" where an event names no node. Taking them empties the list, so each call
    // covers only what happened since.
    std::vector<std::string> ops() {
        std::vector<std::string> out;
        for (auto& e : events()) {
            EXPECT_EQ(e.resource_type, ResourceType::ct_template);
            out.push_back(std::string(event::operation_name(e.operation)) + " " + e.resource_id + "@" +
                          e.node_id.value_or("-"));
        }
        return out;
    }
    std::string captured_log;
};

TEST_P(CtTemplateRepo, ListPathInsertsThenUpdatesOnlyItsNodesRow) {
    quelm_common::log::init("quelm_controller::db::repository::ct_template=info");
    ::testing::internal::CaptureStdout();
    // Architecture 7 has no name, and the row must be stored all the same.
    auto first = run(CtTemplateRepository::create_or_update(db(), "n1", reported("deb12", 7))).value();
    // The same template name on another node is a row of its own, not an update of the first.
    auto other = run(CtTemplateRepository::create_or_update(db(), "n2", reported("deb12"))).value();
    auto again = run(CtTemplateRepository::create_or_update(db(), "n1", reported("deb12", 2, "new"))).value();
    const auto log = ::testing::internal::GetCapturedStdout();
    // Resets the log filter that was set for this test, so that it does not carry over into the
    // next one.
    quelm_common::log::init("");
    EXPECT_NE(log.find("Creating new CT template: deb12"), std::string::npos) << log;
    EXPECT_EQ(first.arch, "UNKNOWN");
    // On this path the two times of a new row may differ slightly; the snapshot path below expects
    // them to be equal.
    EXPECT_LE(first.created_at, first.updated_at);
    EXPECT_EQ(again.arch, "ARCH_64");
    EXPECT_EQ(again.description, "new");
    // An update keeps the creation time and moves only the update time, which shows that the row
    // was changed in place and not replaced.
    EXPECT_EQ(again.created_at, first.created_at);
    EXPECT_GT(again.updated_at, first.updated_at);
    // The third call changed the description for n1 only; the row of n2 must still hold the "d" it
    // was created with.
    EXPECT_EQ(run(CtTemplateRepository::get_by_name_and_node_id(db(), "deb12", "n2")).value()->description, "d");
    (void)other;
    EXPECT_EQ(ops(), (std::vector<std::string>{"Created deb12@n1", "Created deb12@n2", "Updated deb12@n1"}));
}

TEST_P(CtTemplateRepo, SnapshotPathUpsertsOnConflict) {
    quelm_common::log::init("quelm_controller::db::repository::ct_template=info");
    ::testing::internal::CaptureStdout();
    // The second value() unwraps the stored row from the result. An empty one throws here and
    // fails the test.
    auto created = run(CtTemplateRepository::create_or_update_2(db(), "n1", reported("alp", 1))).value().value();
    auto updated = run(CtTemplateRepository::create_or_update_2(db(), "n1", reported("alp", 2, "changed"))).value().value();
    const auto log = ::testing::internal::GetCapturedStdout();
    quelm_common::log::init("");
    // One time is used for both columns on insert, so they are exactly equal here.
    EXPECT_EQ(created.created_at, created.updated_at);
    EXPECT_EQ(created.arch, "ARCH_32");
    EXPECT_EQ(updated.created_at, created.created_at);
    EXPECT_GT(updated.updated_at, created.updated_at);
    EXPECT_EQ(updated.description, "changed");
    // The wording differs between the paths: "Created new" here, "Creating new" on the list path.
    EXPECT_NE(log.find("Created new CT template: alp"), std::string::npos) << log;
    EXPECT_NE(log.find("Updated CT template: alp"), std::string::npos) << log;
    EXPECT_EQ(ops(), (std::vector<std::string>{"Created alp@n1", "Updated alp@n1"}));
}

TEST_P(CtTemplateRepo, BulkDeleteAndPages) {
    // Inserted out of order, so the order of the page must come from the query. Sorted by name and
    // node the rows are a/n1, b/n1, b/n2, c/n1.
    for (auto [name, node] : {std::pair{"b", "n2"}, {"a", "n1"}, {"b", "n1"}, {"c", "n1"}})
        ASSERT_TRUE(run(CtTemplateRepository::create_or_update(db(), node, reported(name))).has_value());
    (void)events();
    // The name alone is not unique, as "b" exists on two nodes. The node id breaks the tie;
    // without it a cursor could not tell the two rows apart.
    const std::vector<SortField> sort{{Field::name, Dir::asc}, {Field::node_id, Dir::asc}};
    // The cursor names the last row already seen, so the page starts strictly after b/n1. With a
    // limit of 1 it holds just b/n2.
    auto page = run(CtTemplateRepository::get_all_paginated(db(), c::Condition::all(),
                                                            {sort, std::vector<CursorValue>{"b", "n1"}, 1}, true))
                    .value();
    ASSERT_EQ(page.rows.size(), 1u);
    EXPECT_EQ(page.rows[0].name + page.rows[0].node_id, "bn2");
    // The total counts all four rows, whatever the cursor and the limit leave on the page.
    EXPECT_EQ(page.total, std::optional<std::uint64_t>(4));
    // One cursor value for two sort fields gives no position in the order, so the call is refused
    // with an error.
    EXPECT_EQ(run(CtTemplateRepository::get_all_paginated(db(), c::Condition::all(),
                                                          {sort, std::vector<CursorValue>{"b"}, 1}, false))
                  .error()
                  .message,
              "Cursor length must match sort fields length");

    // Deleting nothing is a success with a count of 0 and publishes no event.
    EXPECT_EQ(run(CtTemplateRepository::delete_by_node_id(db(), "n9")).value(), 0u);
    EXPECT_TRUE(events().empty());
    // Three rows go (a, b and c on n1), but a single event with the id "bulk" stands for them all.
    // The row b/n2 is not counted.
    EXPECT_EQ(run(CtTemplateRepository::delete_by_node_id(db(), "n1")).value(), 3u);
    EXPECT_EQ(ops(), std::vector<std::string>{"Deleted bulk@n1"});
}

QUELM_REPO_TEST_SUITE(CtTemplateRepo);

}  // namespace
}  // namespace quelm_controller::db::repository::ct_template
