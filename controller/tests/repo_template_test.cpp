// The unified template listing over container OS templates and VE templates.
#include "db/repository/ct_template.hpp"
#include "db/repository/template.hpp"
#include "db/repository/ve_template.hpp"

#include "repo_fixture.hpp"

#include <algorithm>

#include "quelm/common/proto/compute.hpp"

namespace quelm_controller::db::repository::template_ {
namespace {

using api::field::Field;
using Dir = api::schema::SortDirection;

namespace c = condition;

// Seeds seven rows that the listing merges into six entries: four container OS templates on nodes
// A, B and C, and three VE templates of different kinds. Tests count on these exact rows.
class TemplateRepo : public test::RepoTest {
protected:
    void SetUp() override {
        RepoTest::SetUp();
        // The two rows for A and B agree in all but the node, so they form one entry with two
        // places. The later deb12 on C has another description and stays an entry of its own.
        for (auto node : {"A", "B"}) ASSERT_NO_FATAL_FAILURE(ct("deb12", node, "Debian", "debian"));
        ASSERT_NO_FATAL_FAILURE(ct("alp", "A", "Alpine", "alpine"));
        ASSERT_NO_FATAL_FAILURE(ct("deb12", "C", "other description", "debian"));
        // The kinds VM, UNKNOWN and CT are listed as VM_VE_TEMPLATE, VE_TEMPLATE and
        // CT_VE_TEMPLATE.
        ASSERT_NO_FATAL_FAILURE(ve("u1", "A", "win", "VM"));
        ASSERT_NO_FATAL_FAILURE(ve("u2", "B", "win", "UNKNOWN"));
        ASSERT_NO_FATAL_FAILURE(ve("u3", "B", "win", "CT"));
    }
    void ct(std::string name, std::string node, std::string description, std::string distro) {
        protocol::CtTemplate t;
        t.set_name(name);
        t.set_description(description);
        t.set_os_distro(distro);
        ASSERT_TRUE(run(ct_template::CtTemplateRepository::create_or_update(db(), node, t)).has_value());
    }
    // Description and distribution are the same for each VE template, so the three named "win" are
    // told apart by kind alone.
    void ve(std::string uuid, std::string node, std::string name, std::string kind) {
        dto::compute::VeUpdate u;
        u.uuid = uuid;
        u.node_id = node;
        u.name = name;
        u.kind = kind;
        u.state = "STOPPED";
        u.vcpus = 1;
        u.memory = 1;
        u.hostname = "h";
        u.description = "Windows";
        u.os_distro = "win";
        ASSERT_TRUE(run(ve_template::VeTemplateRepository::create_or_update(db(), node, u)).has_value());
    }
    // Runs the query on a pooled connection. The lambda may capture by reference because
    // run_blocking hands back the finished result before this function returns.
    tl::expected<std::vector<Template>, DbError> list(PaginationParams page, c::Condition filter = c::Condition::all()) {
        return db().run_blocking(
            [&](Connection& conn) { return TemplateRepository::build_and_execute_query(conn, filter, page); });
    }
    // Reduces each entry to name, kind and description, which is enough to tell the seeded entries
    // apart and to check their order.
    static std::vector<std::string> keys(const std::vector<Template>& items) {
        std::vector<std::string> out;
        for (const auto& t : items) out.push_back(t.name + "/" + t.kind + "/" + t.description);
        return out;
    }
};

TEST_P(TemplateRepo, GroupsPlacesAndSplitsByKindAndDescription) {
    // A page is given as sort fields, cursor and limit. The limit of 50 is well above the six
    // entries, so nothing is cut off here.
    auto items = list({{{Field::name, Dir::asc}, {Field::kind, Dir::asc}, {Field::os_distro, Dir::asc}}, std::nullopt, 50});
    ASSERT_TRUE(items.has_value()) << items.error().display();
    EXPECT_EQ(keys(*items), (std::vector<std::string>{"alp/CT_OS_TEMPLATE/Alpine", "deb12/CT_OS_TEMPLATE/Debian",
                                                      "deb12/CT_OS_TEMPLATE/other description",
                                                      "win/CT_VE_TEMPLATE/Windows", "win/VE_TEMPLATE/Windows",
                                                      "win/VM_VE_TEMPLATE/Windows"}));
    // The places are sorted before comparing so that the check does not depend on their order
    // within an entry.
    auto places = (*items)[1].objects;
    std::sort(places.begin(), places.end());
    EXPECT_EQ(places, nlohmann::json::parse(R"([{"id":"deb12","node_id":"A"},{"id":"deb12","node_id":"B"}])"));
    EXPECT_EQ((*items)[5].objects, nlohmann::json::parse(R"([{"id":"u1","node_id":"A"}])"));

    // The filter works on the listed kind, not on the stored one: it finds alp and the two deb12
    // entries.
    auto cts = list({{}, std::nullopt, 50}, c::eq(c::Column("kind"), Value("CT_OS_TEMPLATE")));
    ASSERT_TRUE(cts.has_value());
    EXPECT_EQ(cts->size(), 3u);
    auto named = list({{}, std::nullopt, 50}, c::eq(c::Column("name"), Value("win")));
    EXPECT_EQ(named->size(), 3u);
}

TEST_P(TemplateRepo, CursorDescendingKindAndLimit) {
    const std::vector<SortField> by_name{{Field::name, Dir::asc}, {Field::os_distro, Dir::asc}};
    // The cursor has one value per sort field and keeps only what comes strictly after it. alp
    // sorts before it and both deb12 entries equal it in name and distribution, so the three "win"
    // entries remain.
    auto after = list({by_name, std::vector<CursorValue>{"deb12", "debian"}, 50});
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->size(), 3u);
    for (const auto& t : *after) EXPECT_EQ(t.name, "win");
    EXPECT_EQ(list({by_name, std::nullopt, 2})->size(), 2u);

    // Descending text order puts VM before VE, since M follows E, and CT last.
    auto kinds = list({{{Field::kind, Dir::desc}}, std::nullopt, 50}, c::eq(c::Column("name"), Value("win")));
    EXPECT_EQ(keys(*kinds), (std::vector<std::string>{"win/VM_VE_TEMPLATE/Windows", "win/VE_TEMPLATE/Windows",
                                                      "win/CT_VE_TEMPLATE/Windows"}));

    // One cursor value for two sort fields is an error; it is not taken as a partial position.
    auto bad = list({by_name, std::vector<CursorValue>{"deb12"}, 50});
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message, "Cursor length must match sort fields length");
}

TEST_P(TemplateRepo, DatabaseAndMemoryAgreeOnByteOrder) {
    // Compares bytes, not letters: Z is 0x5A and a is 0x61, so Zed precedes alp. A language-aware
    // collation would put it last.
    ASSERT_NO_FATAL_FAILURE(ct("Zed", "A", "Z", "zz"));
    auto first = list({{{Field::name, Dir::asc}}, std::nullopt, 1});
    ASSERT_TRUE(first.has_value());
    ASSERT_EQ(first->size(), 1u);
    EXPECT_EQ(first->front().name, "Zed");  // upper case sorts before lower case byte by byte
    // The cursor comparison must use the same order as the sort. If it ranked Zed after alp, this
    // page would skip alp.
    auto next = list({{{Field::name, Dir::asc}}, std::vector<CursorValue>{"Zed"}, 1});
    EXPECT_EQ(next->front().name, "alp");
}

// Checks the in-memory sort and cursor filter without a database. They must order names as the
// queries do in the test above.
TEST(TemplateSorting, ByteOrderAndCursorFilterInMemory) {
    std::vector<Template> items = {{"b", "", "x", "K", {}}, {"B", "", "x", "K", {}}, {"a", "", "y", "K", {}},
                                   {"ab", "", "x", "K", {}}};
    const std::vector<SortField> sort{{Field::name, Dir::asc}};
    TemplateRepository::apply_sorting(items, sort);
    std::vector<std::string> names;
    for (auto& t : items) names.push_back(t.name);
    // B is 0x42 and sorts before a, which is 0x61; a comes before ab because it is a prefix of it.
    EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "ab", "b"}));
    // Removes the entries up to and including the cursor: B and a go, ab and b stay in order.
    ASSERT_TRUE(TemplateRepository::apply_cursor_filter(items, sort, {"a"}));
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].name, "ab");
}

// Creates the TemplateRepo tests for each backend. TemplateSorting takes no parameter and runs
// once.
QUELM_REPO_TEST_SUITE(TemplateRepo);

}  // namespace
}  // namespace quelm_controller::db::repository::template_
