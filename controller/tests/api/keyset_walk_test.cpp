// Keyset walks of every paged list on both backends: pages of two, each page's cursor fed
// back as "after" values through the list query parser, until a page comes back empty.
#include <gtest/gtest.h>

#include "list_fixture.hpp"

#include "api/list/configs.hpp"
#include "api/list/cursor.hpp"
#include "db/repository/ct_template.hpp"
#include "db/repository/template.hpp"
#include "db/repository/ve.hpp"
#include "db/repository/ve_template.hpp"
#include "db/repository/vn.hpp"
#include "db/repository/vn_template.hpp"

namespace quelm_controller::api::test {
namespace {

namespace c = db::condition;
namespace repo = db::repository;
using list::PaginationList;

// Compares a list fetched in one large page with the same list collected through cursors, so the
// expected order comes from the repository itself.
class KeysetWalk : public ListFixture {
protected:
    // Walks one list; returns the first page's cursor. `fetch` lists a page (or fails with a
    // text), `id` names an item.
    template <typename Fetch, typename Id>
    std::vector<std::string> walk(PaginationList which, std::vector<std::string> sort, std::size_t total, Fetch fetch,
                                  Id id) {
        const auto& config = list::pagination_config(which);
        // A page of 200 with no cursor serves as the reference, so `total` must not exceed 200.
        auto everything = list::parse_pagination_query({sort, {}, 200, std::nullopt}, config);
        auto full = fetch(*everything);
        EXPECT_TRUE(full) << (full ? "" : full.error());
        if (!full) return {};
        std::vector<std::string> expected;
        for (const auto& item : *full) expected.push_back(id(item));
        // Without this count, a list that came back empty both times would pass the comparison
        // below.
        EXPECT_EQ(expected.size(), total);

        // `after` starts empty, which makes the first request one without a cursor.
        std::vector<std::string> seen, after, first_cursor;
        bool ended = false;
        // The cap turns a cursor that never advances into a failure of `ended` and not an endless
        // loop. The closing empty page uses up one round, so at most 49 pages, or 98 rows, fit.
        for (int pages = 0; pages < 50 && !ended; ++pages) {
            // The same sort goes with every request, since cursor values are matched to sort
            // fields by position.
            auto params = list::parse_pagination_query({sort, after, 2, std::nullopt}, config);
            EXPECT_TRUE(params) << params.error();
            if (!params) return {};
            auto page = fetch(*params);
            EXPECT_TRUE(page) << (page ? "" : page.error());
            if (!page) return {};
            // Only an empty page ends the walk, not a short one. Five rows give pages of 2, 2 and
            // 1, then a fourth, empty fetch.
            if (page->empty()) {
                ended = true;
                break;
            }
            EXPECT_LE(page->size(), 2u);
            for (const auto& item : *page) seen.push_back(id(item));
            // Built from the last row with the parsed sort, not the requested one: parsing can
            // append fields that break ties, and the cursor needs a value for those too.
            auto cursor = list::generate_cursor(page->back(), params->sort);
            EXPECT_TRUE(cursor) << "every non-empty page has a cursor, the last one too";
            if (!cursor) return {};
            EXPECT_EQ(cursor->size(), params->sort.size());
            // Set on the first page only, as later rounds find it filled.
            if (first_cursor.empty()) first_cursor = *cursor;
            after = *cursor;
        }
        EXPECT_TRUE(ended);
        // Comparing whole sequences catches a row skipped or repeated at a page edge, which
        // happens easily when neighbours share a sort value.
        EXPECT_EQ(seen, expected) << "every row once, in the list's order";
        return first_cursor;
    }

    template <typename T>
    using Fetched = tl::expected<std::vector<T>, std::string>;
    // Turns a database error into its text, giving walk() one error type whichever repository is
    // called. The rows are moved out of the by-value argument.
    template <typename T>
    static Fetched<T> text_error(tl::expected<std::vector<T>, db::DbError> r) {
        if (!r) return tl::unexpected(r.error().display());
        return std::move(*r);
    }
};

// Each table is filled with one row per fixture name, hence `n` as the expected total for the
// single-table lists.
TEST_P(KeysetWalk, EveryPagedListVisitsEachRowOnceInOrder) {
    const auto n = fixture_names().size();
    add_machines("ves");
    add_machines("ve_templates");
    add_vns();
    add_ct_templates();
    add_vn_templates();

    auto ves = [&](const list::PaginationParams& p) {
        return text_error(run(repo::ve::VeRepository::get_all_paginated(db(), c::Condition::all(), p)));
    };
    auto ve_id = [](const db::model::ve::Model& m) { return m.uuid + "/" + m.node_id; };
    auto by_vcpus = walk(PaginationList::ve, {"vcpus:desc"}, n, ves, ve_id);
    // Only vcpus was requested, yet the cursor has three values: uuid and node_id were appended to
    // the sort as tie-breakers.
    EXPECT_EQ(by_vcpus, (std::vector<std::string>{"9", "u5", "n1"}));
    walk(PaginationList::ve, {"name:desc"}, n, ves, ve_id);
    // An empty sort walks the list in its default order.
    walk(PaginationList::ve, {}, n, ves, ve_id);

    walk(PaginationList::vn, {}, n,
         [&](const list::PaginationParams& p) {
             return text_error(run(repo::vn::VnRepository::get_all_paginated(db(), c::Condition::all(), p)));
         },
         [](const db::model::vn::Model& m) { return m.name + "/" + m.node_id; });

    walk(PaginationList::ve_template, {}, n,
         [&](const list::PaginationParams& p) -> Fetched<db::model::ve_template::Model> {
             auto rows = run(repo::ve_template::VeTemplateRepository::get_all_paginated_with_tasks(
                 db(), c::Condition::all(), p));
             if (!rows) return tl::unexpected(rows.error().display());
             std::vector<db::model::ve_template::Model> out;
             // The rows come wrapped together with their tasks; only the template is kept, as
             // generate_cursor() is given the bare model.
             for (auto& w : *rows) out.push_back(std::move(w.ve_template));
             return out;
         },
         [](const db::model::ve_template::Model& m) { return m.uuid + "/" + m.node_id; });

    walk(PaginationList::ct_template, {}, n,
         [&](const list::PaginationParams& p) -> Fetched<db::model::ct_template::Model> {
             auto page = run(repo::ct_template::CtTemplateRepository::get_all_paginated(db(), c::Condition::all(), p,
                                                                                         false));
             if (!page) return tl::unexpected(page.error().display());
             return std::move(page->rows);
         },
         [](const db::model::ct_template::Model& m) { return m.name + "/" + m.node_id; });

    auto by_created = walk(
        PaginationList::vn_template, {"created_at:asc"}, n,
        [&](const list::PaginationParams& p) -> Fetched<dto::compute::VnTemplate> {
            auto page = run(repo::vn_template::VnTemplateRepository::list(db(), c::Condition::all(), p, false));
            if (!page) return tl::unexpected(page.error().display());
            return std::move(page->items);
        },
        [](const dto::compute::VnTemplate& t) { return t.name; });
    // Stops the test here if the size is wrong, because the next line indexes the vector.
    ASSERT_EQ(by_created.size(), 2u);
    EXPECT_EQ(by_created[0], "2025-01-01T00:00:00+00:00");

    // The unified list: each distinct template once (container templates and VE templates).
    walk(PaginationList::template_, {}, 2 * n,
         [&](const list::PaginationParams& p) -> Fetched<repo::template_::Template> {
             // This query takes a connection directly, so run_blocking supplies one.
             auto items = db().run_blocking([&](db::Connection& conn) {
                 return repo::template_::TemplateRepository::build_and_execute_query(conn, c::Condition::all(), p);
             });
             if (!items) return tl::unexpected(items.error().display());
             return std::move(*items);
         },
         [](const repo::template_::Template& t) { return t.name + "|" + t.os_distro + "|" + t.kind; });
}

TEST(CursorText, NumbersUuidsAndTimesAsTheListsWriteThem) {
    EXPECT_EQ(list::cursor_text(std::int64_t{-42}), "-42");
    EXPECT_EQ(list::cursor_text(*quelm_common::uuid::parse("67E55044-10B1-426F-9247-BB680E5FE0C8")),
              "67e55044-10b1-426f-9247-bb680e5fe0c8");
    EXPECT_EQ(list::cursor_text(Timestamp::from_unix(1714558830)), "2024-05-01T10:20:30+00:00");
    // The offset of 7200 does not shift the text: the instant is still written in UTC. Fractions
    // appear as three or six digits as needed, and not at all when zero.
    EXPECT_EQ(list::cursor_text(Timestamp::from_unix(1714558830, 250000000, 7200)), "2024-05-01T10:20:30.250+00:00");
    EXPECT_EQ(list::cursor_text(Timestamp::from_unix(1714558830, 123456000)), "2024-05-01T10:20:30.123456+00:00");

    db::model::ve::Model ve;
    ve.uuid = "u";
    ve.node_id = "n";
    ve.name = "x";
    ve.vcpus = 4;
    // Larger than 32 bits can hold, so a narrowing anywhere on the way would show in the cursor.
    ve.memory = 8589934592;
    using field::Field;
    using schema::SortDirection;
    // The order differs from that of the assignments above, showing that values follow the sort.
    const std::vector<schema::SortField> sort = {{Field::memory, SortDirection::desc},
                                                 {Field::vcpus, SortDirection::asc},
                                                 {Field::uuid, SortDirection::asc},
                                                 {Field::node_id, SortDirection::asc}};
    EXPECT_EQ(list::generate_cursor(ve, sort), (std::vector<std::string>{"8589934592", "4", "u", "n"}));
    // No sort fields means no cursor at all, not an empty one. A field this model gives no cursor
    // value for, here created_at, has the same effect.
    EXPECT_EQ(list::generate_cursor(ve, {}), std::nullopt);
    EXPECT_EQ(list::generate_cursor(ve, {{Field::created_at, SortDirection::asc}}), std::nullopt);
    // The cursor reads back through the list query with the integers typed.
    auto params = list::parse_pagination_query({{"memory:desc", "vcpus:asc"}, *list::generate_cursor(ve, sort), 2,
                                                std::nullopt},
                                               list::pagination_config(list::PaginationList::ve));
    ASSERT_TRUE(params) << params.error();
    // The text `8589934592` must come back as an integer; CursorValue would not compare equal if
    // it had stayed a string.
    EXPECT_EQ((*params->cursor)[0], list::CursorValue(std::int64_t{8589934592}));
}

QUELM_REPO_TEST_SUITE(KeysetWalk);

}  // namespace
}  // namespace quelm_controller::api::test
