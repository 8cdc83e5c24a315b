// VE and VE template rows, seeded with SQL (including what the repositories never write),
// read back through the repositories and written as the API's VE record, on both backends.
#include "api/schema/ve.hpp"
#include "db/repository/ve.hpp"
#include "db/repository/ve_template.hpp"
#include "quelm/common/datetime.hpp"

#include "repo_fixture.hpp"

namespace quelm_controller::api::schema {
namespace {

using db::Timestamp;
using db::Value;
using db::repository::ve::VeRepository;
using db::repository::ve_template::VeTemplateRepository;

// Calling value() on a failed parse throws, so a malformed literal fails the test at once and no
// wrong time is seeded.
Timestamp at(std::string_view text) { return quelm_common::datetime::parse_rfc3339(text).value(); }

// write_members emits the members without the surrounding braces, so the object has to be opened
// and closed here.
std::string object_of(const VirtualEnvironment& ve) {
    std::string out;
    serde::JsonWriter w(out);
    w.begin_object();
    write_members(w, ve);
    w.end_object();
    return out;
}

// The extra settings are also written as bare members. In the full record they land flat between
// os_distro and created_at, which is why description occurs there twice: once from the row and
// once from the settings.
std::string extra_text(const VeExtra& extra) {
    std::string out;
    serde::JsonWriter w(out);
    w.begin_object();
    write_members(w, extra);
    w.end_object();
    return out;
}

// Unset settings are written as null and not left out, so the thirteen members are there even when
// nothing could be read.
const std::string kNoExtra =
    R"({"autostart":null,"autostop":null,"cpu_limit":null,"mem_guarantee":null,"cpu_hotplug":null,)"
    R"("mem_hotplug":null,"io_priority":null,"io_limit":null,"iops_limit":null,"efi_boot":null,)"
    R"("description":null,"nested_virt":null,"boot_device_menu":null})";

class VeRecordTest : public db::test::RepoTest {
protected:
    // Inserts one row of `table` with the given extra, sizes and JSON columns (SQL texts).
    void insert(const std::string& table, const std::string& uuid, const std::string& extra, std::int64_t vcpus = 2,
                std::int64_t memory = 1024, const std::string& disks = "[]", const std::string& cdroms = "[]",
                bool is_template_column = false) {
        std::string columns = "node_id, uuid, name, kind, state, vcpus, memory, disks, cdroms, ifaces, hostname, "
                              "description, os_distro, extra, created_at, updated_at";
        std::string values = "'n1', $1, 'web', 'VM', 'RUNNING', $2, $3, $4, $5, '[]', 'h', 'row text', 'ubuntu', $6, "
                             "$7, $8";
        // The is_template column is filled for ves only. Its literal depends on the backend: true
        // or false on PostgreSQL, 1 or 0 otherwise.
        if (table == "ves") {
            columns += ", is_template";
            values += is_template_column ? (postgres() ? ", true" : ", 1") : (postgres() ? ", false" : ", 0");
        }
        // PostgreSQL does not take a text parameter for a json column without a cast, so $4, $5
        // and $6 become $4::json and so on. The search for a placeholder is by plain text, which
        // works while there are fewer than ten: with a $40 or the like, $4 could match the wrong
        // one.
        std::string cast = postgres() ? "::json" : "";
        for (int n : {4, 5, 6}) {
            auto ph = "$" + std::to_string(n);
            values.replace(values.find(ph), ph.size(), ph + cast);
        }
        // The vcpus argument is narrowed to 32 bits and must fit, while memory keeps its 64. The
        // created time has the fraction .0409, which shows as .040 when cut and would show as .041
        // when rounded.
        sql("INSERT INTO " + table + " (" + columns + ") VALUES (" + values + ")",
            {Value(uuid), Value(static_cast<std::int32_t>(vcpus)), Value(memory), Value(disks), Value(cdroms),
             Value(extra), Value(at("2025-07-30T09:05:07.0409Z")), Value(at("2025-07-30T09:05:07Z"))});
    }

    // The result has two layers: the outer one fails on a database error, the inner one is empty
    // when no row matches. Either case records a failure and returns a default record, so the test
    // goes on without dereferencing nothing.
    VirtualEnvironment ve(const std::string& uuid) {
        auto row = run(VeRepository::get_by_uuid_and_node_id(db(), uuid, "n1"));
        EXPECT_TRUE(row.has_value() && row->has_value()) << uuid;
        return row && *row ? VirtualEnvironment::from(std::move(**row)) : VirtualEnvironment{};
    }
    // Reads from the other repository, but converts to the same record type, so both kinds of row
    // can be compared as text.
    VirtualEnvironment ve_template(const std::string& uuid) {
        auto row = run(VeTemplateRepository::get_by_uuid_and_node_id(db(), uuid, "n1"));
        EXPECT_TRUE(row.has_value() && row->has_value()) << uuid;
        return row && *row ? VirtualEnvironment::from(std::move(**row)) : VirtualEnvironment{};
    }
};

TEST_P(VeRecordTest, GoldenRecordFromSeededRows) {
    // Negative vcpus and memory show as 0. The io_limit of -1 cannot be read, and that discards
    // the whole extra, including the valid autostart. The is_template column is set to true, yet
    // the record says false, because a row of this table counts as an environment whatever the
    // column holds. JSON null in cdroms stays null, and nested keys are sorted even inside arrays.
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

    // The largest values of both columns pass through unchanged. The JSON columns keep whatever
    // shape they hold, here an object and a string where a list would be usual.
    insert("ves", "u2", R"({"description":"extra text","efi_boot":true})", INT32_MAX, INT64_MAX, R"({"k":"v"})",
           R"("text")");
    auto big = ve("u2");
    EXPECT_EQ(big.vcpus, 2147483647u);
    EXPECT_EQ(big.memory, 9223372036854775807u);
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
    EXPECT_TRUE(tpl.is_template);
    // The flag and the uuid are the two differences expected between the rows. With both made
    // equal, the complete texts must match.
    tpl.is_template = false;
    tpl.uuid = "u2";
    EXPECT_EQ(object_of(tpl), object_of(big));
}

TEST_P(VeRecordTest, ExtraSettingsReadBackOrAllNull) {
    // As the repositories store a node's report.
    dto::compute::VeUpdate report;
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
    // This is the largest value that fits in 32 unsigned bits; one more, 4294967296, is among the
    // refused rows below.
    stored.iops_limit = 4294967295u;
    stored.description = "from node";
    report.extra = stored;
    // The settings go through the repository's own write here, and not through insert, so this
    // checks that what it stores can be read back by the record's reader.
    auto upserted = run(VeRepository::create_or_update(db(), "n1", report));
    ASSERT_TRUE(upserted.has_value()) << upserted.error().display();
    EXPECT_EQ(extra_text(ve("reported").extra),
              R"({"autostart":"ENABLED","autostop":null,"cpu_limit":{"kind":"MHZ","value":500},)"
              R"("mem_guarantee":{"kind":"PERCENT","value":50},"cpu_hotplug":true,"mem_hotplug":false,)"
              R"("io_priority":null,"io_limit":100,"iops_limit":4294967295,"efi_boot":null,)"
              R"("description":"from node","nested_virt":null,"boot_device_menu":null})");

    // Twelve nulls after "ENABLED" make thirteen elements, one for each setting. Dropping the
    // first five characters, one ",null", leaves twelve, and appending another gives fourteen;
    // both lengths are refused.
    std::string nulls12;
    for (int i = 0; i < 12; ++i) nulls12 += ",null";
    // Each pair is the stored column and the expected settings. Reading is all or nothing: one
    // value of the wrong type or range also loses the valid ones beside it, as with AUTO next to
    // "cpu_hotplug":"yes". Unknown members are ignored, and names are case-sensitive, so
    // "Autostart":1 does no harm. A limit may be given as an array in member order, and its kind
    // may be any string, such as odd.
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
        // Each row gets its own uuid, x0, x1 and so on, because the record is looked up by uuid
        // and node and the rows stay in the table for the whole loop.
        std::string uuid = "x" + std::to_string(i);
        insert("ves", uuid, rows[i].first);
        EXPECT_EQ(extra_text(ve(uuid).extra), rows[i].second);
    }
}

// TEST_P cases run only once their suite is instantiated, which happens here. The test below is a
// plain TEST and needs no database.
QUELM_REPO_TEST_SUITE(VeRecordTest);

TEST(VeRecordTimes, MillisecondsCutNeverCarried) {
    db::model::ve::Model row;
    // Rounding .9999 would carry through every field and show the first second of 2026; cutting
    // keeps the last millisecond of 2025.
    row.created_at = at("2025-12-31T23:59:59.9999Z");
    // The offset is applied as well as the cut: 11:05:07.0409+02:00 is 09:05:07.040 in UTC.
    row.updated_at = at("2025-07-30T11:05:07.0409+02:00");
    row.extra = nlohmann::json::parse(R"({"autostop":"SUSPEND"})");
    auto ve = VirtualEnvironment::from(std::move(row));
    EXPECT_EQ(ve.created_at, "2025-12-31T23:59:59.999Z");
    EXPECT_EQ(ve.updated_at, "2025-07-30T09:05:07.040Z");
    EXPECT_EQ(ve.extra.autostop, "SUSPEND");
}

}  // namespace
}  // namespace quelm_controller::api::schema
