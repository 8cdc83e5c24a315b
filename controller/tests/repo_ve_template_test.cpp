// VE template rows: upserts per (UUID, node), deletions with their events, the page with tasks.
#include "db/repository/durable_task.hpp"
#include "db/repository/ve_template.hpp"

#include "repo_fixture.hpp"

namespace quelm_controller::db::repository::ve_template {
namespace {

using api::field::Field;
using Dir = api::schema::SortDirection;

using event::Operation;
using model::durable_task::ResourceType;
namespace c = condition;

// Sets each field that a first insert insists on, so a test can reset one and see the refusal for
// that field alone. Disks and extra stay unset, which shows what gets stored for them by default.
dto::compute::VeUpdate full(std::string uuid, std::string node, std::string name = "tpl") {
    dto::compute::VeUpdate u;
    u.uuid = std::move(uuid);
    u.node_id = std::move(node);
    u.name = std::move(name);
    u.kind = "VM";
    u.state = "STOPPED";
    u.vcpus = 2;
    u.memory = 2048;
    u.hostname = "h";
    u.description = "d";
    return u;
}

class VeTemplateRepo : public test::RepoTest {
protected:
    // The node is copied out before u is moved from, with "n1" for an update that has no node_id.
    // A failed call records a test failure and returns an empty Model, so the caller carries on
    // with default values.
    Model upsert(dto::compute::VeUpdate u) {
        auto node = u.node_id.value_or("n1");
        auto stored = run(VeTemplateRepository::create_or_update(db(), node, std::move(u)));
        EXPECT_TRUE(stored.has_value()) << stored.error().display();
        return stored ? *stored : Model{};
    }
    // Reading events() uses them up, so a call reports just what was published since the last one,
    // for example "Created u1@n1".
    std::vector<std::string> ops() {
        std::vector<std::string> out;
        for (auto& e : events()) {
            EXPECT_EQ(e.resource_type, ResourceType::ve_template);
            out.push_back(std::string(event::operation_name(e.operation)) + " " + e.resource_id + "@" +
                          e.node_id.value_or("-"));
        }
        return out;
    }
};

TEST_P(VeTemplateRepo, UpsertsPerNodeAndRefusals) {
    auto first = upsert(full("u1", "n1"));
    upsert(full("u1", "n2", "other"));
    EXPECT_EQ(first.disks.value(), nlohmann::json::array());
    EXPECT_EQ(first.extra.value(), nlohmann::json::object());
    // The second insert shares u1 yet counts as Created, because UUID and node together identify a
    // template.
    EXPECT_EQ(ops(), (std::vector<std::string>{"Created u1@n1", "Created u1@n2"}));

    // Members left unset must keep their stored values, so the name stays "tpl" while the
    // description changes.
    dto::compute::VeUpdate description_only;
    description_only.uuid = "u1";
    description_only.node_id = "n1";
    description_only.description = "new";
    auto second = upsert(description_only);
    EXPECT_EQ(second.id, first.id);
    EXPECT_EQ(second.description, "new");
    EXPECT_EQ(second.name, "tpl");
    EXPECT_EQ(second.created_at, first.created_at);
    EXPECT_GT(second.updated_at, first.updated_at);
    EXPECT_EQ(run(VeTemplateRepository::get_by_uuid_and_node_id(db(), "u1", "n2")).value()->name, "other");
    EXPECT_EQ(ops(), std::vector<std::string>{"Updated u1@n1"});

    auto no_uuid = full("x", "n1");
    no_uuid.uuid.reset();
    EXPECT_EQ(run(VeTemplateRepository::create_or_update(db(), "n1", no_uuid)).error().message,
              "UUID is required for new template");
    // The "n1" passed as an argument does not make up for a node_id missing from the update
    // itself.
    auto no_node = full("u9", "n1");
    no_node.node_id.reset();
    EXPECT_EQ(run(VeTemplateRepository::create_or_update(db(), "n1", no_node)).error().message,
              "node_id is required for new template");
    // A template has no default name, so this insert fails; the test checks the failure but not
    // its text.
    auto no_name = full("u8", "n1");
    no_name.name.reset();
    EXPECT_FALSE(run(VeTemplateRepository::create_or_update(db(), "n1", no_name)).has_value());
    EXPECT_TRUE(events().empty());
}

TEST_P(VeTemplateRepo, DeletionsAndPageWithTasks) {
    upsert(full("u2", "n1", "b"));
    upsert(full("u1", "n1", "c"));
    upsert(full("u3", "n1", "a"));
    upsert(full("u1", "n2", "z"));
    (void)events();
    started_task("n1", "u1", model::durable_task::OperationType::create, ResourceType::ve_template);
    ASSERT_FALSE(HasFailure());
    (void)events();

    auto page = run(VeTemplateRepository::get_all_paginated_with_tasks(
                        db(), c::eq(c::Column("node_id"), Value("n1")),
                        {{{Field::name, Dir::asc}, {Field::uuid, Dir::asc}, {Field::node_id, Dir::asc}}, std::nullopt, 10}))
                    .value();
    std::vector<std::string> order;
    for (auto& row : page) order.push_back(row.ve_template.name + ":" + std::to_string(row.tasks.size()));
    // Rows went in as b, c, a and come out by name. "z" is on n2, so the filter drops it, and the
    // task belongs to u1 on n1, which is "c".
    EXPECT_EQ(order, (std::vector<std::string>{"a:0", "b:0", "c:1"}));
    EXPECT_EQ(run(VeTemplateRepository::get_count(db(), c::Condition::all())).value(), 4u);

    EXPECT_EQ(run(VeTemplateRepository::delete_by_uuid_and_node_id(db(), "u9", "n1")).value(), 0u);
    EXPECT_EQ(run(VeTemplateRepository::delete_by_uuid_and_node_id(db(), "u1", "n2")).value(), 1u);
    // One event for two calls: deleting the unknown u9 publishes nothing.
    EXPECT_EQ(ops(), std::vector<std::string>{"Deleted u1@n2"});
    EXPECT_EQ(run(VeTemplateRepository::delete_by_node_id(db(), "n1")).value(), 3u);
    EXPECT_EQ(run(VeTemplateRepository::delete_by_node_id(db(), "n1")).value(), 0u);
    // Clearing a node publishes a single event with the id "bulk" for its three rows, and the
    // second call, which finds no rows, adds none.
    EXPECT_EQ(ops(), std::vector<std::string>{"Deleted bulk@n1"});
}

QUELM_REPO_TEST_SUITE(VeTemplateRepo);

}  // namespace
}  // namespace quelm_controller::db::repository::ve_template
