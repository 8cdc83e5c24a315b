// VE and VE template rows, seeded with SQL (including what the repositories never write),
// read back through the repositories and written as the API's VE record, on both backends.
#include "api/filter/documentation.hpp"
#include "api/list/cursor.hpp"
#include "api/schema/list_queries.hpp"
#include "api/schema/ve.hpp"
#include "db/filter/folder.hpp"
#include "db/repository/ve.hpp"
#include "db/repository/ve_template.hpp"
#include "quelm/common/datetime.hpp"
#include "quelm/common/uuid.hpp"

#include "quelm/server/extract_body.hpp"

#include "../repo_fixture.hpp"

#include <set>

namespace quelm_controller::api::schema {
namespace {

using db::Timestamp;
using db::Value;
using db::repository::ve::VeRepository;
using db::repository::ve_template::VeTemplateRepository;

// A text that does not parse makes value() throw, so a mistyped literal fails the test that uses
// it instead of passing as some default time.
Timestamp at(std::string_view text) { return quelm_common::datetime::parse_rfc3339(text).value(); }

// The members of a VE record or of its extra settings, in an object of their own.
template <class T>
std::string object_of(const T& value) {
    std::string out;
    // The writer appends to `out`, and write_members adds no braces of its own, so they are opened
    // and closed around it here. Tests compare the resulting text, not a parsed object, because
    // member order and the repeated `description` key are part of what they check.
    serde::JsonWriter w(out);
    w.begin_object();
    write_members(w, value);
    w.end_object();
    return out;
}

// What a record shows when the stored `extra` sets nothing or cannot be read as a whole: the
// thirteen settings, each null, in the order the writer puts them. The comparison is by text, so a
// new setting has to be added here at its place in that order.
const std::string kNoExtra =
    R"({"autostart":null,"autostop":null,"cpu_limit":null,"mem_guarantee":null,"cpu_hotplug":null,)"
    R"("mem_hotplug":null,"io_priority":null,"io_limit":null,"iops_limit":null,"efi_boot":null,)"
    R"("description":null,"nested_virt":null,"boot_device_menu":null})";

// Shared by the tests of both tables. insert() puts the node `n1` into each row and the two
// getters look there, so within one table a test tells its rows apart by uuid alone.
class VeRecordTest : public db::test::RepoTest {
protected:
    // Inserts one row of `table` with the given extra, sizes and JSON columns (SQL texts).
    void insert(const std::string& table, const std::string& uuid, const std::string& extra, std::int64_t vcpus = 2,
                std::int64_t memory = 1024, const std::string& disks = "[]", const std::string& cdroms = "[]",
                bool is_template_column = false) {
        // Columns and values are two lists matched by position: a column added to one needs its
        // value at the same place in the other. The literals are the parts no test varies through
        // insert(); a test that needs another name or host name updates the row afterwards.
        std::string columns = "node_id, uuid, name, kind, state, vcpus, memory, disks, cdroms, ifaces, hostname, "
                              "description, os_distro, extra, created_at, updated_at";
        std::string values = "'n1', $1, 'web', 'VM', 'RUNNING', $2, $3, $4, $5, '[]', 'h', 'row text', 'ubuntu', $6, "
                             "$7, $8";
        if (table == "ves") {
            // `is_template` is named for `ves` alone; the template table is filled without it. The
            // flag is written as a literal because PostgreSQL takes true and false for a boolean
            // column, while SQLite keeps 1 and 0.
            columns += ", is_template";
            values += is_template_column ? (postgres() ? ", true" : ", 1") : (postgres() ? ", false" : ", 0");
        }
        std::string cast = postgres() ? "::json" : "";
        // $4, $5 and $6 carry disks, cdroms and extra. PostgreSQL does not turn a text value into
        // json by itself, so there `$4` becomes `$4::json`; on SQLite the cast is empty and the
        // text stays as it was. find() takes the first match, which is enough while no placeholder
        // has two digits.
        for (int n : {4, 5, 6}) {
            auto ph = "$" + std::to_string(n);
            values.replace(values.find(ph), ph.size(), ph + cast);
        }
        // The values follow $1 to $8. vcpus is narrowed to 32 bits, so INT32_MAX is the largest
        // count a test can pass. The creation time has a fourth decimal, .0409, which a record
        // must show as .040, and the update time has no fraction and must show .000.
        sql("INSERT INTO " + table + " (" + columns + ") VALUES (" + values + ")",
            {Value(uuid), Value(static_cast<std::int32_t>(vcpus)), Value(memory), Value(disks), Value(cdroms),
             Value(extra), Value(at("2025-07-30T09:05:07.0409Z")), Value(at("2025-07-30T09:05:07Z"))});
    }

    VirtualEnvironment ve(const std::string& uuid) {
        // The result has two layers: the outer one is empty when the query or the reading of the
        // row failed, the inner one when no row matched. Both are checked before the row is moved
        // out. A helper that returns a value cannot use ASSERT, so a failure is recorded and a
        // default record returned.
        auto row = run(VeRepository::get_by_uuid_and_node_id(db(), uuid, "n1"));
        EXPECT_TRUE(row.has_value() && row->has_value()) << uuid;
        return row && *row ? VirtualEnvironment::from(std::move(**row)) : VirtualEnvironment{};
    }
    VirtualEnvironment ve_template(const std::string& uuid) {
        // Same steps as ve(), through the template repository. The row type differs, so another
        // overload of `from` builds the record, and that one marks it as a template.
        auto row = run(VeTemplateRepository::get_by_uuid_and_node_id(db(), uuid, "n1"));
        EXPECT_TRUE(row.has_value() && row->has_value()) << uuid;
        return row && *row ? VirtualEnvironment::from(std::move(**row)) : VirtualEnvironment{};
    }
};

TEST_P(VeRecordTest, GoldenRecordFromSeededRows) {
    // Lower ends and odd content. vcpus -4 and memory -1 are written as 0. The negative io_limit
    // spoils the whole `extra`, so the valid autostart beside it is null too. The nested keys of
    // disks come out sorted (`b`, `mode`, `size`), the JSON text null gives a null cdroms, and the
    // column is_template = true does not show: a row of `ves` is written with false.
    insert("ves", "u1", R"({"io_limit":-1,"autostart":"ENABLED"})", -4, -1,
           R"([{"size":10,"mode":"IMAGE","b":{"z":1,"a":[{"y":true,"x":null}]}}])", "null", true);
    EXPECT_EQ(object_of(ve("u1")),
              R"({"uuid":"u1","name":"web","kind":"VM","state":"RUNNING","vcpus":0,"memory":0,"node_id":"n1",)"
              R"("disks":[{"b":{"a":[{"x":null,"y":true}],"z":1},"mode":"IMAGE","size":10}],"cdroms":null,"ifaces":[],)"
              R"("is_template":false,"hostname":"h","description":"row text","os_distro":"ubuntu",)"
              R"("autostart":null,"autostop":null,"cpu_limit":null,"mem_guarantee":null,"cpu_hotplug":null,)"
              R"("mem_hotplug":null,"io_priority":null,"io_limit":null,"iops_limit":null,"efi_boot":null,)"
              R"("description":null,"nested_virt":null,"boot_device_menu":null,)"
              R"("created_at":"2025-07-30T09:05:07.040Z","updated_at":"2025-07-30T09:05:07.000Z"})");

    // Upper ends, with columns of an unexpected shape: disks holds an object and cdroms a plain
    // string, and both are written as they are rather than replaced by an empty list.
    insert("ves", "u2", R"({"description":"extra text","efi_boot":true})", INT32_MAX, INT64_MAX, R"({"k":"v"})",
           R"("text")");
    auto big = ve("u2");
    EXPECT_EQ(big.vcpus, 2147483647u);
    EXPECT_EQ(big.memory, 9223372036854775807u);
    // `description` stands twice in the text, first from the row's column and later from the extra
    // settings. A parser that keeps one value per key would hide the first, which is why the
    // record is compared as text.
    EXPECT_EQ(object_of(big),
              R"({"uuid":"u2","name":"web","kind":"VM","state":"RUNNING","vcpus":2147483647,)"
              R"("memory":9223372036854775807,"node_id":"n1","disks":{"k":"v"},"cdroms":"text","ifaces":[],)"
              R"("is_template":false,"hostname":"h","description":"row text","os_distro":"ubuntu",)"
              R"("autostart":null,"autostop":null,"cpu_limit":null,"mem_guarantee":null,"cpu_hotplug":null,)"
              R"("mem_hotplug":null,"io_priority":null,"io_limit":null,"iops_limit":null,"efi_boot":true,)"
              R"("description":"extra text","nested_virt":null,"boot_device_menu":null,)"
              R"("created_at":"2025-07-30T09:05:07.040Z","updated_at":"2025-07-30T09:05:07.000Z"})");

    // A template row is a template whatever it holds; the same steps otherwise.
    insert("ve_templates", "t1", R"({"description":"extra text","efi_boot":true})", INT32_MAX, INT64_MAX,
           R"({"k":"v"})", R"("text")");
    auto tpl = ve_template("t1");
    // The seeded row has no is_template value at all, so the flag can come only from the
    // conversion.
    EXPECT_TRUE(tpl.is_template);
    // The template row was seeded with the content of u2. Once the flag and the uuid, the two
    // members that must differ, are made equal, both texts have to match in full, which ties the
    // template conversion to the one for `ves`.
    tpl.is_template = false;
    tpl.uuid = "u2";
    EXPECT_EQ(object_of(tpl), object_of(big));
}

TEST_P(VeRecordTest, ExtraSettingsReadBackOrAllNull) {
    // As the repositories store a node's report.
    dto::compute::VeUpdate report;
    // The first half is a round trip: a report is stored by create_or_update and its extra
    // settings are read back. The second half feeds `extra` texts through SQL to show when reading
    // gives up.
    report.uuid = "reported";
    report.name = "web";
    report.node_id = "n1";
    report.kind = "VM";
    report.state = "RUNNING";
    report.vcpus = 2;
    report.memory = 1024;
    report.hostname = "h";
    report.description = "from node";
    report.os_distro = "ubuntu";
    dto::compute::VeExtra stored;
    stored.autostart = "ENABLED";
    stored.cpu_limit = dto::compute::VeCpuLimit{dto::compute::VeCpuLimitKind::MHZ, 500};
    stored.mem_guarantee = dto::compute::VeMemGuarantee{dto::compute::VeMemGuaranteeKind::PERCENT, 50};
    stored.cpu_hotplug = true;
    stored.mem_hotplug = false;
    stored.io_limit = 100;
    // The largest value the member holds. The table below stores 4294967296, one more, and there
    // the whole `extra` reads as null.
    stored.iops_limit = 4294967295u;
    stored.description = "from node";
    report.extra = stored;
    auto upserted = run(VeRepository::create_or_update(db(), "n1", report));
    // Without the stored row the comparison below would only look at a default record, so the test
    // stops here. The error text is evaluated only when the check fails.
    ASSERT_TRUE(upserted.has_value()) << upserted.error().display();
    // Settings the report left unset, such as autostop and efi_boot, come back as null and are
    // still written. The two limits come back as objects with `kind` and `value`.
    EXPECT_EQ(object_of(ve("reported").extra),
              R"({"autostart":"ENABLED","autostop":null,"cpu_limit":{"kind":"MHZ","value":500},)"
              R"("mem_guarantee":{"kind":"PERCENT","value":50},"cpu_hotplug":true,"mem_hotplug":false,)"
              R"("io_priority":null,"io_limit":100,"iops_limit":4294967295,"efi_boot":null,)"
              R"("description":"from node","nested_virt":null,"boot_device_menu":null})");

    std::string nulls12;
    // With the leading "ENABLED" this makes an array of thirteen elements, one for each setting in
    // the order of the record.
    for (int i = 0; i < 12; ++i) nulls12 += ",null";
    // Stored text and the settings it must read as. One bad member voids the rest: in
    // {"cpu_hotplug":"yes","autostart":"AUTO"} the valid autostart is lost as well. An array reads
    // by position with exactly thirteen elements; substr(5) cuts one ",null" to give twelve, and
    // the next row has fourteen, and both read as null. In the last row unknown keys are passed
    // over, "Autostart" included since case counts, cpu_limit reads from an array, and the kind
    // "odd" is kept as text.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"null", kNoExtra},
        {R"("a string")", kNoExtra},
        {"5", kNoExtra},
        {"true", kNoExtra},
        {"{}", kNoExtra},
        {R"({"io_limit":-1})", kNoExtra},
        {R"({"io_limit":1.5})", kNoExtra},
        {R"({"io_limit":"5"})", kNoExtra},
        {R"({"iops_limit":4294967296})", kNoExtra},
        {R"({"cpu_hotplug":"yes","autostart":"AUTO"})", kNoExtra},
        {R"({"cpu_limit":{"kind":"MHZ"},"autostart":"AUTO"})", kNoExtra},
        {R"({"autostart":5})", kNoExtra},
        {R"(["ENABLED")" + nulls12 + "]",
         R"({"autostart":"ENABLED","autostop":null,"cpu_limit":null,"mem_guarantee":null,"cpu_hotplug":null,)"
         R"("mem_hotplug":null,"io_priority":null,"io_limit":null,"iops_limit":null,"efi_boot":null,)"
         R"("description":null,"nested_virt":null,"boot_device_menu":null})"},
        {R"(["ENABLED")" + nulls12.substr(5) + "]", kNoExtra},
        {R"(["ENABLED")" + nulls12 + ",null]", kNoExtra},
        {R"({"cpu_limit":["PERCENT",20],"mem_guarantee":{"value":0,"kind":"odd","x":[1]},"nested_virt":true,)"
         R"("video_memory":null,"startup_delay":7,"unknown":{"deep":[1]},"Autostart":1,"autostop":"STOP"})",
         R"({"autostart":null,"autostop":"STOP","cpu_limit":{"kind":"PERCENT","value":20},)"
         R"("mem_guarantee":{"kind":"odd","value":0},"cpu_hotplug":null,"mem_hotplug":null,"io_priority":null,)"
         R"("io_limit":null,"iops_limit":null,"efi_boot":null,"description":null,"nested_virt":true,)"
         R"("boot_device_menu":null})"},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].first);
        // The rows of the table stay in one database for the whole test, so each needs its own
        // uuid.
        std::string uuid = "x" + std::to_string(i);
        insert("ves", uuid, rows[i].first);
        EXPECT_EQ(object_of(ve(uuid).extra), rows[i].second);
    }
}

// A page written from the result as its rows are read is the page of the rows' records, byte
// for byte; a row that does not read fails the page with the error the records' read gives.
TEST_P(VeRecordTest, PageFromTheResultIsThePageOfTheRecords) {
    using db::model::ve::Model;
    // Stored JSON in the writer's form and in others (spaces, keys out of order, a key twice,
    // escapes), texts that need escapes, sizes out of range, a VE row marked as a template,
    // extra settings that read and that do not.
    insert("ves", "u1", R"({"autostart":"ENABLED","cpu_hotplug":true})", 4, 1073741824,
           R"([{"bus":"VIRTIO","id":"disk0","size":68719476736}])");
    // The spaces and the key order of this `extra` differ from the writer's form although it reads
    // well, so its text cannot simply be copied into the page. The sizes and the template flag are
    // the ones the record path changes.
    insert("ves", "u2", R"({ "io_limit": 7, "autostart": "ENABLED" })", -4, -1,
           R"([{"size":10,"mode":"IMAGE","b":{"z":1,"a":[{"y":true,"x":null}]}}])", "null", true);
    // disks has the key `k` twice and cdroms holds an escape, an exponent and a negative zero. How
    // each is normalised is not spelled out here; both paths only have to do it alike.
    insert("ves", "u3", R"({"description":"d\"q\u00e9","efi_boot":false})", INT32_MAX, INT64_MAX,
           R"({"k":"v","k":"w"})", R"(["t\n\u00e9", 1.5e3, -0])");
    insert("ves", "u4", R"({"io_limit":1.5})", 0, 0, R"({"a":"\u0041\/"})", R"("\ud83d\ude00")");
    insert("ves", "u5", "[]");
    // Bound values carry the quotes, the control byte and the multi-byte characters past SQL
    // quoting. In the C++ literal the space after \x01 ends the hex escape. The host name is
    // empty, the description has 300 characters, and 0x7f is a control character that JSON allows
    // unescaped.
    sql("UPDATE ves SET name = $1, hostname = $2, description = $3, os_distro = $4 WHERE uuid = 'u3'",
        {Value(std::string("q\"b\\ \n\t\x01 \xc3\xa9 \xe2\x98\x83 </")), Value(std::string()),
         Value(std::string(300, 'd')), Value(std::string("\x7f"))});

    // Four pages over the five rows. `all` holds them in one page. `two` stops at u2, so its
    // cursor is made from a row in the middle. `by_name` puts name first, where u1, u2, u4 and u5
    // are all "web" and uuid settles their order. `past_the_end` starts after u9 and finds
    // nothing.
    api::list::PaginationParams all;
    all.sort = {{field::Field::uuid, SortDirection::asc}, {field::Field::node_id, SortDirection::asc}};
    all.limit = 200;
    auto two = all;
    two.limit = 2;
    auto by_name = all;
    by_name.sort.insert(by_name.sort.begin(), {field::Field::name, SortDirection::desc});
    auto past_the_end = all;
    // One value for each sort field, in the order of `sort`: uuid, then node_id.
    past_the_end.cursor = std::vector<api::list::CursorValue>{std::string("u9"), std::string("n1")};

    // The cursor depends on the last row, which the result path knows only after writing the rows.
    // The meta is therefore handed over as a function that takes that row, or null for an empty
    // page. The inner lambda copies `page`, so it does not depend on the caller's reference.
    auto meta_of = [](const api::list::PaginationParams& page) {
        return [page](const Model* last) {
            return std::optional<ListMeta>(ListMeta{
                page.limit, std::nullopt,
                last ? api::list::generate_cursor(*last, page.sort) : std::nullopt, page.sort});
        };
    };
    // The page as the records' path writes it, or its error's text.
    auto records_page = [&](const api::list::PaginationParams& page) -> std::string {
        auto rows = run(VeRepository::get_all_paginated(db(), db::condition::Condition::all(), page));
        if (!rows) return "error: " + rows.error().display();
        // The meta has to be built before the rows are moved away on the next line, because it
        // reads the last of them through a pointer.
        const auto meta = meta_of(page)(rows->empty() ? nullptr : &rows->back());
        return ves_page_text(std::move(*rows), meta);
    };
    auto result_page = [&](const api::list::PaginationParams& page) -> std::string {
        auto rows = run(VeRepository::get_page_rows(db(), db::condition::Condition::all(), page));
        if (!rows) return "error: " + rows.error().display();
        // Here the rows are read while the page is written, so a row that does not read shows up
        // as a failure of ves_page_text and not of the query. That is why this path checks for an
        // error twice.
        auto text = ves_page_text(*rows, meta_of(page));
        return text ? *text : "error: " + text.error().display();
    };
    for (const auto* page : {&all, &two, &by_name, &past_the_end}) {
        const std::string expected = records_page(*page);
        // Two equal error texts would also compare as equal, so the expected text must first prove
        // to be a page. rfind with position 0 tests for a prefix.
        ASSERT_EQ(expected.rfind("{\"ves\":[", 0), 0u) << expected;
        EXPECT_EQ(result_page(*page), expected);
    }
    // The loop compares the two paths only with each other; this literal fixes what an empty page
    // looks like: the limit and sort are still written, the cursor is null.
    EXPECT_EQ(result_page(past_the_end), R"({"ves":[],"meta":{"limit":200,"count":null,"cursor":null,)"
                                         R"("sort":[{"field":"uuid","direction":"asc"},{"field":"node_id","direction":"asc"}]}})");

    // SQLite keeps what its columns are given: a time stamp that does not read, then JSON that
    // does not, two rows later. The first of them fails both pages alike.
    if (postgres()) return;
    sql("UPDATE ves SET updated_at = 'yesterday' WHERE uuid = 'u2'");
    sql("UPDATE ves SET ifaces = '[1,' WHERE uuid = 'u4'");
    // With uuid order u2 comes before u4, so the time stamp is met first on the full page, and the
    // page of two rows reaches u2 as its last row.
    for (const auto* page : {&all, &two}) {
        const std::string expected = records_page(*page);
        ASSERT_EQ(expected.rfind("error: ", 0), 0u) << expected;
        EXPECT_NE(expected.find("updated_at"), std::string::npos) << expected;
        EXPECT_EQ(result_page(*page), expected);
    }
    // With u2 readable again the full page gets as far as u4 and fails on its ifaces. The page of
    // two ends at u2, before the bad row, so the last line compares two good pages.
    sql("UPDATE ves SET updated_at = created_at WHERE uuid = 'u2'");
    EXPECT_NE(records_page(all).find("ifaces"), std::string::npos);
    EXPECT_EQ(result_page(all), records_page(all));
    EXPECT_EQ(result_page(two), records_page(two));
}

// The names of the rows of `table` where the folded query holds.
class VeQueryFoldTest : public VeRecordTest {
protected:
    // Takes the path of a list request: the query string is read into the filter record, folded
    // into a condition by the mapper of the chosen table, and run. A multiset is used so that a
    // row returned twice is noticed.
    std::multiset<std::string> names(const std::string& query, bool templates) {
        auto record = VirtualEnvironmentQuery::read(serde::QueryPairs::parse(query));
        EXPECT_TRUE(record.has_value()) << query;
        api::list::PaginationParams page;
        page.sort = {{field::Field::uuid, SortDirection::asc}, {field::Field::node_id, SortDirection::asc}};
        // Well above the eight seeded rows, so paging cannot cut a result. A `limit` or `sort` in
        // the query string has no effect here, since the page comes from these lines.
        page.limit = 200;
        std::multiset<std::string> out;
        if (templates) {
            auto condition = db::filter::fold<db::repository::ve_template::VeTemplateMapper>(*record);
            // This call returns each template together with its tasks, so the name sits one level
            // deeper than in the plain rows below.
            auto rows = run(VeTemplateRepository::get_all_paginated_with_tasks(db(), std::move(condition), page));
            EXPECT_TRUE(rows.has_value()) << rows.error().display();
            if (rows)
                for (auto& r : *rows) out.insert(r.ve_template.name);
        } else {
            auto condition = db::filter::fold<db::repository::ve::VeMapper>(*record);
            auto rows = run(VeRepository::get_all_paginated(db(), std::move(condition), page));
            EXPECT_TRUE(rows.has_value()) << rows.error().display();
            if (rows)
                for (auto& r : *rows) out.insert(r.name);
        }
        return out;
    }
};

TEST_P(VeQueryFoldTest, FoldedConditionsSelectTheSameRowsOnBothTables) {
    const std::vector<std::string> seeded = {"web:01", "a", "", "b", "x50y", "web", "150%", "5_0"};
    for (std::size_t i = 0; i < seeded.size(); ++i) {
        std::string uuid = "u";
        uuid += std::to_string(i);
        for (const char* table : {"ves", "ve_templates"}) {
            insert(table, uuid, "{}");
            // insert() gives each row the name 'web', so the seed is set afterwards. $1 fills both
            // columns, which lets a query combine a filter on name with one on os_distro and still
            // be checked by name.
            sql(std::string("UPDATE ") + table + " SET name = $1, os_distro = $1 WHERE uuid = $2",
                {Value(seeded[i]), Value(uuid)});
        }
    }
    using Names = std::multiset<std::string>;
    const Names all(seeded.begin(), seeded.end());
    // Only the first colon ends the operator, so eq:web:01 looks for "web:01". `name=` sets no
    // filter and selects all rows, while `name=eq:` and `name=in:` look for the empty name. 50%25
    // decodes to 50%, whose percent sign matches any run of characters, hence "x50y" beside
    // "150%". `kind=CT` finds nothing because each seeded row is a VM.
    const std::vector<std::pair<std::string, Names>> rows = {
        {"name=eq:web:01", {"web:01"}},
        {"name=web", {"web"}},
        {"name=in:a,,b", {"a", "", "b"}},
        {"name=in:", {""}},
        {"name=eq:", {""}},  // an empty operand is a value
        {"name=contains:50%25", {"x50y", "150%"}},
        {"name=", all},
        {"os_distro=contains:web&name=in:web,web:01", {"web", "web:01"}},
        {"kind=VM&state=in:RUNNING,STOPPED&node_id=n1&limit=5&sort=name", all},
        {"kind=CT", {}},
    };
    for (bool templates : {false, true})
        for (const auto& [query, expected] : rows) {
            SCOPED_TRACE(query + (templates ? " (templates)" : ""));
            EXPECT_EQ(names(query, templates), expected);
        }
}

QUELM_REPO_TEST_SUITE(VeRecordTest);
// Googletest instantiates parameterised tests by suite name, so the derived fixture needs a line
// of its own although it inherits from the one above.
QUELM_REPO_TEST_SUITE(VeQueryFoldTest);

TEST(VeListQuery, ReadFromTheQueryStringOrRefused) {
    using list_query::StringFilterValue;
    using list_query::Text;
    using filter::FilterOperator;
    // Goes through the request extractor rather than calling read() directly, so that the status
    // and the prefix of the refusal are checked too.
    auto read = [](const std::string& query) {
        quelm_server::Request req;
        req.method = "GET";
        req.target = "/v1/ves" + (query.empty() ? "" : "?" + query);
        return quelm_server::extract::query(req, VirtualEnvironmentQuery::read);
    };
    struct Row {
        std::string query;
        std::string refusal;  // empty: reads into `record`
        VirtualEnvironmentQuery record;
    };
    auto name = [](FilterOperator op, std::vector<std::string> values) {
        VirtualEnvironmentQuery q;
        q.name = StringFilterValue{op, std::move(values)};
        return q;
    };
    VirtualEnvironmentQuery kind_vm;
    kind_vm.kind = Text{FilterOperator::eq, {"VM"}};
    const std::string prefix = "Failed to deserialize query string: ";
    // A value that contains a colon needs an explicit operator: in `name=web:01` the part before
    // the colon is taken for one and refused. `name` and `name=` leave the filter unset, but a
    // repeated key is refused even when both are empty. name and os_distro accept `contains`; kind
    // and state show the narrower set, and keys that are no filter, such as limit, are passed
    // over.
    const std::vector<Row> rows = {
        {"", "", {}},
        {"name=", "", {}},
        {"name", "", {}},
        {"name=web", "", name(FilterOperator::eq, {"web"})},
        {"name=eq:web", "", name(FilterOperator::eq, {"web"})},
        {"name=eq:web:01", "", name(FilterOperator::eq, {"web:01"})},
        {"name=in:a,,b", "", name(FilterOperator::in, {"a", "", "b"})},
        {"name=in:", "", name(FilterOperator::in, {""})},
        {"name=contains:50%25", "", name(FilterOperator::contains, {"50%"})},
        {"limit=5&sort=name&kind=VM", "", kind_vm},
        {"name=web:01", prefix + "name: Invalid operator: web", {}},
        {"state=EQ:RUNNING", prefix + "state: Invalid operator: EQ", {}},
        {"kind=contains:V", prefix + "kind: Cannot use 'contains' with enums", {}},
        {"os_distro=lt:x", prefix + "os_distro: Cannot use 'lt' with strings", {}},
        {"name=a&name=b", prefix + "name: unsupported value", {}},
        {"name=&name=", prefix + "name: unsupported value", {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.query);
        auto r = read(row.query);
        // After this check it is known which side of `r` may be read below.
        ASSERT_EQ(r.has_value(), row.refusal.empty());
        if (r) {
            EXPECT_TRUE(*r == row.record);
        } else {
            EXPECT_EQ(r.error().status, 400);
            EXPECT_EQ(r.error().body, row.refusal);
        }
    }
}

TEST(VeListQuery, DocumentedAsFiveQueryParameters) {
    // The two descriptions differ in the operators they list: name and os_distro offer `contains`,
    // the other three do not.
    const std::string strings =
        R"("Filter field in format '[op:]value1[,value2]'. Possible ops: eq, contains, in. Default op is eq")";
    const std::string texts = R"("Filter field in format '[op:]value1[,value2]'. Possible ops: eq, in. Default op is )"
                              R"(eq. Possible values: [any string]")";
    auto param = [](const std::string& name, const std::string& description) {
        return R"({"description":)" + description + R"(,"in":"query","name":")" + name +
               R"(","required":false,"schema":{"examples":["eq:[any string]"],"type":"string"}})";
    };
    // The parameters have to come in this order. Inside each one the keys are alphabetical, so the
    // expected text is put together that way.
    EXPECT_EQ(filter::documentation::filter_params<VirtualEnvironmentQuery>().dump(),
              "[" + param("name", strings) + "," + param("kind", texts) + "," + param("state", texts) + "," +
                  param("node_id", texts) + "," + param("os_distro", strings) + "]");
}

TaskResponse task(std::string id, TaskStatus status) {
    TaskResponse t;
    t.task_id = std::move(id);
    t.operation_type = OperationType::start;
    t.resource_type = ResourceType::ve;
    t.resource_id = "u1";
    t.node_id = "n1";
    t.status = status;
    t.progress = 50;
    // The keys are given out of order on purpose; nlohmann::json keeps object keys sorted, and the
    // operation response test below relies on `a` coming before `b`.
    t.parameters = nlohmann::json::parse(R"({"b":1,"a":{"d":2,"c":3}})");
    t.created_at = at("2025-07-30T09:05:07.0409Z");
    t.updated_at = at("2025-07-30T09:05:08Z");
    return t;
}

TEST(VeEnvelopes, TasksOnlyWhenAttachedMetaAlwaysWritten) {
    db::model::ve::Model row;
    row.uuid = "u1";
    row.name = "web";
    row.created_at = row.updated_at = at("2025-07-30T09:05:07Z");
    // nullopt and an empty list mean different things: without tasks attached the key is left out,
    // and with an empty list it is written as "tasks":[].
    VeWithTasks plain{VirtualEnvironment::from(row), std::nullopt};
    const std::string members = object_of(plain.ve);
    // The record without its closing brace, so that the expected texts can append the tasks member
    // after the VE's own members.
    const std::string open = members.substr(0, members.size() - 1);
    EXPECT_EQ(to_json_text(plain), members);
    EXPECT_EQ(members.find("\"tasks\""), std::string::npos);

    VeWithTasks empty{plain.ve, std::vector<TaskResponse>{}};
    EXPECT_EQ(to_json_text(empty), open + R"(,"tasks":[]})");
    auto t1 = task("t1", TaskStatus::RUNNING), t2 = task("t2", TaskStatus::PENDING);
    VeWithTasks two{plain.ve, std::vector<TaskResponse>{t1, t2}};
    EXPECT_EQ(to_json_text(two), open + R"(,"tasks":[)" + to_json_text(t1) + "," + to_json_text(t2) + "]}");
    VirtualEnvironmentResponse single;
    single.ve = two.ve;
    single.tasks = two.tasks;
    EXPECT_EQ(to_json_text(single), to_json_text(two));

    EXPECT_EQ(to_json_text(VesResponse{}), R"({"ves":[],"meta":null})");
    EXPECT_EQ(to_json_text(VeTemplatesResponse{}), R"({"templates":[],"meta":null})");
    ListMeta meta;
    meta.limit = 2;
    meta.cursor = std::vector<std::string>{"web", "u1"};
    meta.sort = {{field::Field::name, SortDirection::desc}, {field::Field::uuid, SortDirection::asc}};
    // Whether the tasks key appears is decided row by row: the first entry has none, the second
    // has an empty list.
    VesResponse page{{plain, empty}, meta};
    EXPECT_EQ(to_json_text(page), R"({"ves":[)" + members + "," + open + R"(,"tasks":[]}],"meta":)" +
                                      to_json_text(meta) + "}");
    EXPECT_EQ(to_json_text(meta),
              R"({"limit":2,"count":null,"cursor":["web","u1"],"sort":[{"field":"name","direction":"desc"},)"
              R"({"field":"uuid","direction":"asc"}]})");
    VeTemplatesResponse templates{{two}, meta};
    EXPECT_EQ(to_json_text(templates), R"({"templates":[)" + to_json_text(two) + R"(],"meta":)" + to_json_text(meta) + "}");
}

// The list endpoints write their page from the rows one by one; the text is that of the page
// of records built from the same rows.
TEST(VeEnvelopes, PageFromRowsIsThePageOfRecords) {
    // Builds an equal row on each call for the same number, because the page functions take their
    // rows by move and the expected records need rows of their own. It covers what the writer must
    // change: a name with quotes and a line break, a negative vcpus, a memory above 32 bits, and
    // JSON with a space and an escape.
    auto row = [](int i) {
        db::model::ve::Model m;
        m.id = i;
        m.node_id = "node-" + std::to_string(i);
        m.uuid = "uuid-" + std::to_string(i);
        m.name = "web \"" + std::to_string(i) + "\"\n";
        m.kind = "VM";
        m.state = "RUNNING";
        m.vcpus = -1;
        m.memory = 8589934592;
        m.disks = *quelm_common::serde::RawJson::from_text(R"([{"path":"/vz/\u00e9", "id":"disk0"}])");
        m.ifaces = *quelm_common::serde::RawJson::from_text(R"([{"id":"net0","ips":["10.0.0.12/24"]}])");
        m.hostname = std::string(300, 'h');
        m.extra = *quelm_common::serde::RawJson::from_text(R"({"autostart":"ENABLED","cpu_limit":{"kind":"MHZ","value":2400}})");
        m.created_at = at("2025-07-30T09:05:07.0409Z");
        m.updated_at = at("2025-07-31T10:00:00.5Z");
        return m;
    };
    auto stored_task = [](const std::string& id) {
        db::model::durable_task::Model t;
        t.instance_uuid = *quelm_common::uuid::parse("6f1c2a9e-0c1d-4e5f-8a9b-0c1d2e3f4a5b");
        t.task_name = "StartVeTask";
        t.task_data = nlohmann::json{{"type", "StartVeTask"}, {"value", {{"ve", id}}}};
        t.status = db::model::durable_task::TaskStatus::RUNNING;
        t.node_id = "node-1";
        t.resource_id = id;
        t.operation_type = OperationType::start;
        t.created_at = t.updated_at = at("2025-07-30T09:05:07Z");
        return t;
    };
    ListMeta meta;
    meta.limit = 2;
    meta.cursor = std::vector<std::string>{"uuid-2", "node-2"};

    // Once without and once with a meta, since a missing one is still written as null.
    for (const auto& page_meta : {std::optional<ListMeta>(), std::optional<ListMeta>(meta)}) {
        std::vector<db::model::ve::Model> rows{row(1), row(2)};
        VesResponse records{{{VirtualEnvironment::from(row(1)), std::nullopt}, {VirtualEnvironment::from(row(2)), std::nullopt}},
                            page_meta};
        EXPECT_EQ(ves_page_text(std::move(rows), page_meta), to_json_text(records));
        // The vector type is spelled out because ves_page_text has several overloads and an empty
        // brace list would not choose between them.
        EXPECT_EQ(ves_page_text(std::vector<db::model::ve::Model>{}, page_meta), to_json_text(VesResponse{{}, page_meta}));

        std::vector<db::repository::ve::WithTasks> with_tasks;
        with_tasks.push_back({row(1), {stored_task("uuid-1"), stored_task("uuid-1")}});
        // A row without tasks on a page that carries tasks gets an empty list, so the expected
        // record below holds an empty vector and not nullopt.
        with_tasks.push_back({row(2), {}});
        VesResponse with_records{{{VirtualEnvironment::from(row(1)),
                                   std::vector<TaskResponse>{TaskResponse::from(stored_task("uuid-1")),
                                                             TaskResponse::from(stored_task("uuid-1"))}},
                                  {VirtualEnvironment::from(row(2)), std::vector<TaskResponse>{}}},
                                 page_meta};
        EXPECT_EQ(ves_page_text(std::move(with_tasks), page_meta), to_json_text(with_records));
    }
}

TEST(VeEnvelopes, OperationResponseIsExactlyTheTaskRecord) {
    auto t = task("t1", TaskStatus::RUNNING);
    t.message = "VE creation task created and submitted to agent for VE";
    const std::string text = to_json_text(VmOperationResponse{t});
    EXPECT_EQ(text, to_json_text(t));
    std::vector<std::string> keys;
    // ordered_json keeps the keys in the order of the text; a plain json object would sort them
    // and the order could not be checked. completed_at is listed although the task never sets it.
    const auto parsed = nlohmann::ordered_json::parse(text);
    for (const auto& [key, value] : parsed.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"task_id", "operation_type", "resource_type", "resource_id", "node_id",
                                              "status", "progress", "message", "parameters", "created_at",
                                              "updated_at", "completed_at"}));
    EXPECT_NE(text.find(R"("parameters":{"a":{"c":3,"d":2},"b":1})"), std::string::npos);
}

TEST(VeRecordTimes, MillisecondsCutNeverCarried) {
    db::model::ve::Model row;
    // Rounding .9999 to milliseconds would carry through to the first second of 2026; cutting
    // gives .999 and keeps the date. The second time has an offset of two hours, so 11:05:07 is
    // written as 09:05:07Z.
    row.created_at = at("2025-12-31T23:59:59.9999Z");
    row.updated_at = at("2025-07-30T11:05:07.0409+02:00");
    row.extra = *quelm_common::serde::RawJson::from_text(R"({"autostop":"SUSPEND"})");
    auto ve = VirtualEnvironment::from(std::move(row));
    EXPECT_EQ(ve.extra.autostop, "SUSPEND");
    const std::string text = to_json_text(VeWithTasks{std::move(ve), std::nullopt});
    // The searched text ends with the closing brace, so it also shows that the two times are the
    // last members.
    EXPECT_NE(text.find(R"("created_at":"2025-12-31T23:59:59.999Z","updated_at":"2025-07-30T09:05:07.040Z"})"),
              std::string::npos)
        << text;
}

}  // namespace
}  // namespace quelm_controller::api::schema
