// VN template rows: the create/get/update/delete cycle with its events, name conflicts, stored
// configs that are not objects, and keyset pages over text, UUID and date-time sort fields.
#include "db/repository/vn_template.hpp"

#include "repo_fixture.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace quelm_controller::db::repository::vn_template {
namespace {

using api::field::Field;
using Dir = api::schema::SortDirection;

using dto::compute::VnTemplate;
using dto::compute::VnTemplateCreate;
using dto::compute::VnTemplateUpdate;
using event::Operation;
using model::durable_task::ResourceType;
using nlohmann::json;
namespace c = condition;

// Meant for literals that are known to parse, since value() needs a result to unwrap.
Uuid uuid(std::string_view text) { return quelm_common::uuid::parse(text).value(); }

// Turns a JSON value into the map type the DTOs hold; nlohmann throws a type error if the value is
// not an object.
json::object_t members(const json& object) { return object.get<json::object_t>(); }

class VnTemplateRepo : public test::RepoTest {
protected:
    // The description is derived from the name, so "lan" is stored with "about lan". On failure
    // the caller gets an empty VnTemplate along with a recorded test failure.
    VnTemplate create(std::string name, json config = json::object()) {
        auto made = run(VnTemplateRepository::create(db(), {name, "about " + name, members(config)}));
        EXPECT_TRUE(made.has_value()) << made.error().display();
        return made ? *made : VnTemplate{};
    }

    // "<operation> <resource id>" of every event since the last call.
    std::vector<std::string> ops() {
        // VN templates belong to no node, so besides the type each event is checked to have no
        // node, no request id and no extra. The events are used up, and later calls start from an
        // empty list.
        std::vector<std::string> out;
        for (auto& e : events()) {
            EXPECT_EQ(e.resource_type, ResourceType::vn_template);
            EXPECT_EQ(e.node_id, std::nullopt);
            EXPECT_EQ(e.request_id, std::nullopt);
            EXPECT_TRUE(e.extra.empty());
            out.push_back(std::string(event::operation_name(e.operation)) + " " + e.resource_id);
        }
        return out;
    }

    // The message the database gives for a second row named `name`, written around the repository.
    std::string raw_duplicate_message(const std::string& name) {
        // The text differs between backends, so it is taken from the database rather than written
        // into the test. A fresh id leaves the name as the only clash. The name must already be
        // stored, or the insert would succeed and leave a row behind.
        auto failed = db().run_blocking([&](Connection& conn) {
            return conn.execute("INSERT INTO vn_templates (id, name, description, config, created_at, updated_at) "
                                "VALUES ($1, $2, '', '{}', $3, $3)",
                                {Value(Uuid::new_v4()), Value(name), Value(Timestamp::now())});
        });
        EXPECT_FALSE(failed.has_value());
        return failed ? "" : failed.error().message;
    }
};

TEST_P(VnTemplateRepo, CreateGetUpdateDeleteCycle) {
    const json config = {{"mtu", 1500}, {"dhcp", {{"enabled", true}}}};
    const auto made = create("lan", config);
    const auto id = made.id.to_string();
    // In the 8-4-4-4-12 form, index 14 is the first digit of the third group (8 + 1 + 4 + 1),
    // which holds the UUID version.
    EXPECT_EQ(id[14], '4');
    EXPECT_EQ(made.name, "lan");
    EXPECT_EQ(made.description, "about lan");
    EXPECT_EQ(json(made.config), config);
    EXPECT_EQ(made.created_at, made.updated_at);
    // Compares the whole struct, so what create returns must equal what is read back, including
    // the nested config and the timestamps.
    EXPECT_EQ(run(VnTemplateRepository::get(db(), made.id)).value(), std::optional<VnTemplate>(made));
    EXPECT_EQ(ops(), std::vector<std::string>{"Created " + id});

    // A config alone replaces the whole stored config and leaves the texts.
    auto reconfigured =
        run(VnTemplateRepository::update(db(), made.id, {std::nullopt, std::nullopt, members({{"vlan", 7}})})).value();
    // "mtu" and "dhcp" are gone: the new config is not merged into the stored one.
    EXPECT_EQ(json(reconfigured.config), (json{{"vlan", 7}}));
    EXPECT_EQ(reconfigured.name, "lan");
    EXPECT_EQ(reconfigured.description, "about lan");
    EXPECT_EQ(reconfigured.created_at, made.created_at);
    EXPECT_GT(reconfigured.updated_at, made.updated_at);

    // Its own name again, and an update without members, both still move updated_at.
    auto renamed = run(VnTemplateRepository::update(db(), made.id, {"lan", "desc", std::nullopt})).value();
    EXPECT_EQ(renamed.description, "desc");
    EXPECT_EQ(json(renamed.config), json(reconfigured.config));
    EXPECT_GT(renamed.updated_at, reconfigured.updated_at);
    // No member is set, yet the row is written and an event published, which accounts for the
    // third "Updated" below.
    auto touched = run(VnTemplateRepository::update(db(), made.id, VnTemplateUpdate{})).value();
    EXPECT_GT(touched.updated_at, renamed.updated_at);
    EXPECT_EQ(run(VnTemplateRepository::get(db(), made.id)).value(), std::optional<VnTemplate>(touched));
    EXPECT_EQ(ops(), (std::vector<std::string>{"Updated " + id, "Updated " + id, "Updated " + id}));

    EXPECT_TRUE(run(VnTemplateRepository::remove(db(), made.id)).value());
    EXPECT_EQ(ops(), std::vector<std::string>{"Deleted " + id});

    // Now the id is gone: no failure but for the update, and no event.
    EXPECT_EQ(run(VnTemplateRepository::get(db(), made.id)).value(), std::nullopt);
    // Removing a missing id is an ordinary false, whereas updating one is an error of its own
    // kind, NotFound.
    EXPECT_FALSE(run(VnTemplateRepository::remove(db(), made.id)).value());
    auto missing = run(VnTemplateRepository::update(db(), made.id, {"x", std::nullopt, std::nullopt}));
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(std::holds_alternative<RepositoryError::NotFound>(missing.error().variant()));
    EXPECT_TRUE(ops().empty());
}

TEST_P(VnTemplateRepo, TakenNameIsConflictWithTheDatabasesMessage) {
    const auto lan = create("lan");
    const auto wan = create("wan");
    (void)events();
    // Has to come after "lan" is created, because the message is obtained by running into that
    // row.
    const auto expected = raw_duplicate_message("lan");
    ASSERT_FALSE(expected.empty());

    auto again = run(VnTemplateRepository::create(db(), {"lan", "", {}}));
    // The same clash reached by renaming, which has to be reported just as it is for an insert.
    auto renamed = run(VnTemplateRepository::update(db(), wan.id, {"lan", std::nullopt, std::nullopt}));
    // Both failures go through the same checks; the pointers stay valid because the two results
    // outlive the loop.
    for (const auto* result : {&again.error(), &renamed.error()}) {
        const auto* conflict = std::get_if<RepositoryError::Conflict>(&result->variant());
        ASSERT_NE(conflict, nullptr) << result->display();
        EXPECT_EQ(conflict->message, expected);
    }
    EXPECT_TRUE(ops().empty());
    // The refused rename must leave the row as it was.
    EXPECT_EQ(run(VnTemplateRepository::get(db(), wan.id)).value()->name, "wan");
    EXPECT_EQ(run(VnTemplateRepository::get(db(), lan.id)).value(), std::optional<VnTemplate>(lan));
}

TEST_P(VnTemplateRepo, StoredConfigThatIsNotAnObjectReadsAsEmpty) {
    const auto made = create("lan", {{"mtu", 9000}});
    // Valid JSON texts that are an array, a string and a null. They are written with SQL because
    // the DTO's config can only hold an object. Both get and list must read them as an empty
    // config instead of failing.
    for (const char* stored : {"[1, 2]", "\"text\"", "null"}) {
        sql("UPDATE vn_templates SET config = $1 WHERE name = 'lan'", {Value(stored)});
        EXPECT_TRUE(run(VnTemplateRepository::get(db(), made.id)).value()->config.empty()) << stored;
        auto page = run(VnTemplateRepository::list(db(), c::Condition::all(), {}, false)).value();
        ASSERT_EQ(page.items.size(), 1u);
        EXPECT_TRUE(page.items[0].config.empty()) << stored;
    }
}

// Five templates whose id order (c, e, b, d, a) and creation order (a to e) differ from each other.
class VnTemplatePages : public VnTemplateRepo {
protected:
    // Rows are created through the repository, then given fixed ids and creation times one hour
    // apart, from 1700000000 for "a" to 1700014400 for "e". updated_at is not touched, so it keeps
    // its real time. The base SetUp goes first because create() needs the database, and the events
    // are dropped so that tests start with none.
    void SetUp() override {
        VnTemplateRepo::SetUp();
        const char* ids[] = {"00000000-0000-4000-8000-000000000005", "00000000-0000-4000-8000-000000000003",
                             "00000000-0000-4000-8000-000000000001", "00000000-0000-4000-8000-000000000004",
                             "00000000-0000-4000-8000-000000000002"};
        for (int i = 0; i < 5; ++i) {
            const std::string name(1, static_cast<char>('a' + i));
            create(name);
            sql("UPDATE vn_templates SET id = $1, created_at = $2 WHERE name = $3",
                {Value(uuid(ids[i])), Value(Timestamp::from_unix(1'700'000'000 + 3600 * i)), Value(name)});
        }
        (void)events();
    }

    // Names are single letters, so a page becomes a short string whose order can be compared
    // directly.
    std::string names(const Page& page) {
        std::string out;
        for (const auto& t : page.items) out += t.name;
        return out;
    }
};

TEST_P(VnTemplatePages, KeysetContinuations) {
    struct Case {
        const char* what;
        std::vector<SortField> sort;
        std::optional<std::vector<CursorValue>> cursor;
        std::uint16_t limit;
        std::string expected;
    };
    const auto asc = Dir::asc;
    const auto desc = Dir::desc;
    // A cursor value that cannot be read as its field's type drops out of the comparison, though
    // the field still sorts. With "not-a-uuid" and "b", what is left is name > "b", so c, d and e
    // come back in id order as "ced". If no usable value remains, the page is empty rather than
    // starting again from the top. In the name-then-id case "c" itself returns, because its id is
    // greater than the all-zero one in the cursor.
    const Case cases[] = {
        {"first page by name", {{Field::name, asc}}, std::nullopt, 2, "ab"},
        {"descending name", {{Field::name, desc}}, std::vector<CursorValue>{"c"}, 50, "ba"},
        {"ids greater than the cursor's", {{Field::id, asc}}, std::vector<CursorValue>{"00000000-0000-4000-8000-000000000002"}, 50,
         "bda"},
        {"upper-case UUID text", {{Field::id, desc}}, std::vector<CursorValue>{"00000000-0000-4000-8000-00000000000A"}, 2, "ad"},
        {"unusable id adds neither alternative nor equality",
         {{Field::id, asc}, {Field::name, asc}},
         std::vector<CursorValue>{"not-a-uuid", "b"},
         50,
         "ced"},
        {"name then id", {{Field::name, asc}, {Field::id, asc}}, std::vector<CursorValue>{"c", "00000000-0000-4000-8000-000000000000"}, 50,
         "cde"},
        // 1700003600 is b's creation; the cursor says it with another offset.
        {"created_at with an offset", {{Field::created_at, desc}}, std::vector<CursorValue>{"2023-11-15T01:13:20+02:00"}, 50, "a"},
        {"updated_at alone unusable: empty page", {{Field::updated_at, asc}}, std::vector<CursorValue>{"yesterday"}, 50, ""},
        {"a number is no date-time", {{Field::created_at, asc}}, std::vector<CursorValue>{1700003600}, 50, ""},
        {"a field the list lacks adds nothing", {{Field::kind, asc}, {Field::name, asc}}, std::vector<CursorValue>{"x", "c"}, 50, "de"},
    };
    for (const auto& k : cases) {
        auto page = run(VnTemplateRepository::list(db(), c::Condition::all(), {k.sort, k.cursor, k.limit}, false));
        ASSERT_TRUE(page.has_value()) << k.what << ": " << page.error().display();
        EXPECT_EQ(names(*page), k.expected) << k.what;
        // The last argument to list was false, so no total is worked out.
        EXPECT_EQ(page->total, std::nullopt) << k.what;
    }
}

TEST_P(VnTemplatePages, CountFollowsTheFilterAndCursorLengthIsChecked) {
    const auto filter = c::in(c::Column("name"), {Value("b"), Value("d"), Value("e")});
    // The limit is 1 and the cursor stands at "b", so the page holds "d" alone. The total is still
    // 3, because it counts what the filter matches and ignores cursor and limit.
    auto page =
        run(VnTemplateRepository::list(db(), filter, {{{Field::name, Dir::asc}}, std::vector<CursorValue>{"b"}, 1}, true))
            .value();
    EXPECT_EQ(names(page), "d");
    EXPECT_EQ(page.total, std::optional<std::uint64_t>(3));

    // Two cursor values for one sort field give InvalidInput, even though the first value alone
    // would do.
    auto mismatch = run(VnTemplateRepository::list(
        db(), filter, {{{Field::name, Dir::asc}}, std::vector<CursorValue>{"b", "c"}, 50}, true));
    ASSERT_FALSE(mismatch.has_value());
    EXPECT_TRUE(std::holds_alternative<RepositoryError::InvalidInput>(mismatch.error().variant()));
    // Nothing was written since SetUp dropped its events, and listing publishes none.
    EXPECT_TRUE(ops().empty());
}

QUELM_REPO_TEST_SUITE(VnTemplateRepo);
// GoogleTest treats the derived fixture as a suite of its own, so it is registered separately and
// does not rerun the tests of its base.
QUELM_REPO_TEST_SUITE(VnTemplatePages);

}  // namespace
}  // namespace quelm_controller::db::repository::vn_template
