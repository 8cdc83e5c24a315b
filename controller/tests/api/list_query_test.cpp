// List queries: configurations, sort parsing with tie-breakers, limits, typed cursor values
// and the seven messages, read through a loopback server as a client sends them.
#include <gtest/gtest.h>

#include "api/list/docs.hpp"
#include "query_server.hpp"

#include <set>
#include <thread>

namespace quelm_controller::api::list {
namespace {

using field::Field;
using schema::SortDirection;
using test::QueryServer;

// Pins how a configuration is built from its two lists, the typed fields and the default sort, and
// then the fields of the eight built-in ones. The error messages and the docs tested below print
// fields in this same order.
TEST(PaginationConfigBuild, FirstPlaceLastKindAndValidFields) {
    // A field listed twice keeps its first place but takes the last type: name stays ahead of
    // vcpus and ends up as DateTime.
    PaginationConfig twice({{Field::name, FieldType::String}, {Field::vcpus, FieldType::Integer},
                            {Field::name, FieldType::DateTime}},
                           {Field::name});
    EXPECT_EQ(twice.allowed(), (std::vector<Field>{Field::name, Field::vcpus}));
    EXPECT_EQ(twice.type_of(Field::name), FieldType::DateTime);
    EXPECT_EQ(twice.valid_fields_string(), "name, vcpus");
    PaginationConfig empty({}, {});
    EXPECT_EQ(empty.valid_fields_string(), "");
    // name is a known key that this configuration does not allow, so the message lists the valid
    // fields, of which there are none, and stops after the colon and space.
    EXPECT_EQ(parse_sort_fields({"name:asc"}, empty).error(), "Invalid sort field: 'name'. Valid fields: ");
    EXPECT_EQ(PaginationConfig({{Field::name, FieldType::String}}, {}).valid_fields_string(), "name");

    // Expected fields in declaration order, as they appear to a client in the "Valid fields" part
    // of an error.
    const std::pair<PaginationList, const char*> lists[] = {
        {PaginationList::ve, "name, kind, state, uuid, node_id, vcpus, memory"},
        {PaginationList::node_ve, "name, kind, state, uuid, vcpus, memory"},
        {PaginationList::vn, "name, node_id"},
        {PaginationList::node_vn, "name"},
        {PaginationList::ve_template, "name, kind, uuid, node_id"},
        {PaginationList::ct_template, "name, node_id"},
        {PaginationList::vn_template, "name, id, created_at, updated_at"},
        {PaginationList::template_, "name, os_distro, kind"},
    };
    for (const auto& [list, fields] : lists) {
        EXPECT_EQ(pagination_config(list).valid_fields_string(), fields);
        EXPECT_EQ(pagination_config(list).default_direction(), SortDirection::asc);
    }
    // These two have identical fields, yet each list must own its configuration; sharing one
    // object would make them indistinguishable by address.
    EXPECT_NE(&pagination_config(PaginationList::vn), &pagination_config(PaginationList::ct_template));
}

TEST(PaginationConfigBuild, ConcurrentFirstUsersShareOneConfiguration) {
    // This binary has not touched the configurations before this test when run alone; either
    // way every thread must see the same finished value.
    std::vector<std::thread> threads;
    // Sized before the threads start, so each thread appends only to its own element and the outer
    // vector never reallocates under them.
    std::vector<std::vector<const PaginationConfig*>> seen(16);
    // The index is captured by value: the loop goes on changing it while the threads run.
    for (int t = 0; t < 16; ++t)
        threads.emplace_back([&, t] {
            for (auto list : kPaginationLists) seen[t].push_back(&pagination_config(list));
        });
    // Joining first is what makes reading seen from this thread free of races.
    for (auto& t : threads) t.join();
    // Compares addresses, not contents: a configuration built twice would show up as a differing
    // pointer even if both copies were equal.
    for (int t = 1; t < 16; ++t) EXPECT_EQ(seen[t], seen[0]);
    std::set<const PaginationConfig*> distinct(seen[0].begin(), seen[0].end());
    EXPECT_EQ(distinct.size(), 8u);
    for (auto* c : seen[0]) EXPECT_FALSE(c->allowed().empty());
}

// One request and its complete answer.
struct Case {
    std::string target;
    int status;
    std::string body;
};

// Compares whole bodies, so an extra or missing part in an answer fails as well. The target is
// printed on failure to tell which request of a long table went wrong.
void check(QueryServer& server, const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        auto answer = server.get(c.target);
        EXPECT_EQ(answer.status, c.status) << c.target;
        EXPECT_EQ(answer.body, c.body) << c.target;
    }
}

// The default fields are appended to the requested sort as ascending tie-breakers, except those
// already present: node_id:desc on the VE list gets only uuid:asc added. Repeating a requested
// field is allowed and keeps both entries. Whitespace around field and direction, Unicode spaces
// included, is dropped, direction ignores case, and a blank sort entry is skipped.
TEST(ListQuery, SortListsTieBreakersAndLimits) {
    QueryServer server;
    // A limit is clamped to 1 through 200: 0 gives 1 and 5000 gives 200, while an empty or missing
    // one gives 50. "meta" shows up once sort, after or a non-empty limit is sent, even if the
    // sort is blank; with_count alone does not bring it.
    check(server, {
        {"/list/ves", 200, "limit=50 sort=uuid:asc,node_id:asc,"},
        {"/list/ves?sort=name:desc", 200, "limit=50 sort=name:desc,uuid:asc,node_id:asc, meta"},
        {"/list/ves?sort=name:DESC", 200, "limit=50 sort=name:desc,uuid:asc,node_id:asc, meta"},
        {"/list/ves?sort=node_id:desc", 200, "limit=50 sort=node_id:desc,uuid:asc, meta"},
        {"/list/ves?sort=name:asc&sort=name:desc", 200, "limit=50 sort=name:asc,name:desc,uuid:asc,node_id:asc, meta"},
        {"/list/ves?sort=+%20name%09:%E2%80%83Desc%C2%A0", 200, "limit=50 sort=name:desc,uuid:asc,node_id:asc, meta"},
        {"/list/ves?sort=%E3%80%80&sort=", 200, "limit=50 sort=uuid:asc,node_id:asc, meta"},
        {"/list/ves?limit=0", 200, "limit=1 sort=uuid:asc,node_id:asc, meta"},
        {"/list/ves?limit=199", 200, "limit=199 sort=uuid:asc,node_id:asc, meta"},
        {"/list/ves?limit=200", 200, "limit=200 sort=uuid:asc,node_id:asc, meta"},
        {"/list/ves?limit=5000", 200, "limit=200 sort=uuid:asc,node_id:asc, meta"},
        {"/list/ves?limit=", 200, "limit=50 sort=uuid:asc,node_id:asc,"},
        {"/list/ves?with_count=true", 200, "limit=50 sort=uuid:asc,node_id:asc,"},
        {"/list/node-ves?sort=node_id:asc", 422, "Invalid sort field: 'node_id'. Valid fields: name, kind, state, "
                                                  "uuid, vcpus, memory"},
        {"/list/node-vns", 200, "limit=50 sort=name:asc,"},
        {"/list/vns", 200, "limit=50 sort=name:asc,node_id:asc,"},
        {"/list/ct-templates", 200, "limit=50 sort=name:asc,node_id:asc,"},
        {"/list/ve-templates?sort=kind:desc", 200, "limit=50 sort=kind:desc,uuid:asc,node_id:asc, meta"},
        {"/list/vn-templates", 200, "limit=50 sort=name:asc,"},
        {"/list/templates?sort=kind:desc", 200, "limit=50 sort=kind:desc,name:asc,os_distro:asc, meta"},
    });
}

// Status 422 marks a query that could be read but makes no sense for the list: bad format, unknown
// field, field not allowed here, bad direction, wrong cursor length, bad integer, bad datetime. An
// unknown key gets no list of valid fields, a known but disallowed one does. The closing cases
// with 400 fail earlier, while the query string itself is being read.
TEST(ListQuery, TheSevenMessages) {
    QueryServer server;
    // Some order and quoting rules hide in the table. Sort entries are checked one at a time, so
    // name:bad is reported before nope. Commas do not separate entries. Sort texts are quoted
    // trimmed but in their own case ('UP'), cursor values untrimmed (' 4'). The cursor length is
    // checked against the sort with tie-breakers: name:asc on VEs makes three, and an empty after
    // counts as one value. 9223372036854775808 is one above the signed 64-bit maximum, and a
    // datetime needs its offset.
    check(server, {
        {"/list/ves?sort=name", 422, "Invalid sort field format: 'name'. Expected 'field:direction'"},
        {"/list/ves?sort=%20name:asc:x%20", 422, "Invalid sort field format: 'name:asc:x'. Expected 'field:direction'"},
        {"/list/ves?sort=name:asc,uuid:asc", 422,
         "Invalid sort field format: 'name:asc,uuid:asc'. Expected 'field:direction'"},
        {"/list/ves?sort=Name:asc", 422, "Invalid sort field: 'Name'."},
        {"/list/ves?sort=createdAt:asc", 422, "Invalid sort field: 'createdAt'."},
        {"/list/ves?sort=node-id:asc", 422, "Invalid sort field: 'node-id'."},
        {"/list/vns?sort=vcpus:asc", 422, "Invalid sort field: 'vcpus'. Valid fields: name, node_id"},
        {"/list/vn-templates?sort=kind:asc", 422, "Invalid sort field: 'kind'. Valid fields: name, id, created_at, "
                                                   "updated_at"},
        {"/list/templates?sort=uuid:asc", 422, "Invalid sort field: 'uuid'. Valid fields: name, os_distro, kind"},
        {"/list/ve-templates?sort=vcpus:asc", 422, "Invalid sort field: 'vcpus'. Valid fields: name, kind, uuid, "
                                                    "node_id"},
        {"/list/ves?sort=name:up", 422, "Invalid sort direction: 'up'. Use 'asc' or 'desc'"},
        {"/list/ves?sort=name:%20UP%20", 422, "Invalid sort direction: 'UP'. Use 'asc' or 'desc'"},
        {"/list/ves?sort=name:bad&sort=nope", 422, "Invalid sort direction: 'bad'. Use 'asc' or 'desc'"},
        {"/list/ves?sort=name:asc&after=a&after=b", 422, "Cursor length (2) must match sort fields length (3)"},
        {"/list/ves?after=", 422, "Cursor length (1) must match sort fields length (2)"},
        {"/list/ves?sort=vcpus:asc&after=x&after=a&after=b", 422,
         "Invalid integer value 'x' for field 'vcpus' at position 0"},
        {"/list/ves?sort=vcpus:asc&after=%204&after=a&after=b", 422,
         "Invalid integer value ' 4' for field 'vcpus' at position 0"},
        {"/list/ves?sort=memory:asc&after=9223372036854775808&after=a&after=b", 422,
         "Invalid integer value '9223372036854775808' for field 'memory' at position 0"},
        {"/list/ves?sort=memory:asc&after=-&after=a&after=b", 422,
         "Invalid integer value '-' for field 'memory' at position 0"},
        {"/list/ves?sort=uuid:asc&sort=memory:asc&after=a&after=1.5&after=b", 422,
         "Invalid integer value '1.5' for field 'memory' at position 1"},
        {"/list/vn-templates?sort=created_at:asc&after=yesterday&after=n", 422,
         "Invalid datetime value 'yesterday' for field 'created_at' at position 0. Expected RFC 3339 format"},
        {"/list/vn-templates?sort=updated_at:asc&after=2025-01-01T00:00:00&after=n", 422,
         "Invalid datetime value '2025-01-01T00:00:00' for field 'updated_at' at position 0. Expected RFC 3339 "
         "format"},
        {"/list/ves?limit=-1", 400, "Failed to deserialize query string: limit: invalid digit found in string"},
        {"/list/ves?limit=65536", 400, "Failed to deserialize query string: limit: number too large to fit in target type"},
        {"/list/ves?limit=1&limit=2", 400, "Failed to deserialize query string: limit: unsupported value"},
        {"/list/ves?with_count=1", 400,
         "Failed to deserialize query string: with_count: provided string was not `true` or `false`"},
        {"/list/ves?sort=name:asc%00", 400, "Failed to deserialize query string: sort: value contains a NUL byte"},
        {"/list/ves?after=%00", 400, "Failed to deserialize query string: after: value contains a NUL byte"},
    });
}

// Each cursor value takes the type of the sort field at its position, tie-breakers included. The
// test server prints integers after "#" and the others in single quotes, so a number kept as text
// would be seen.
TEST(ListQuery, CursorValuesAreTypedByTheirField) {
    QueryServer server;
    // "+4" is read as the integer 4, and the smallest signed 64-bit value is accepted. Text is
    // passed on exactly: an empty value stays '' and a leading space is kept. A datetime is
    // validated but keeps its original offset and fraction instead of being converted to UTC.
    check(server, {
        {"/list/ves?sort=vcpus:desc&after=%2B4&after=u&after=n", 200,
         "limit=50 sort=vcpus:desc,uuid:asc,node_id:asc, cursor=#4'u''n' meta"},
        {"/list/ves?sort=vcpus:desc&after=-4&after=&after=%20n", 200,
         "limit=50 sort=vcpus:desc,uuid:asc,node_id:asc, cursor=#-4''' n' meta"},
        {"/list/ves?sort=memory:asc&after=-9223372036854775808&after=u&after=n", 200,
         "limit=50 sort=memory:asc,uuid:asc,node_id:asc, cursor=#-9223372036854775808'u''n' meta"},
        {"/list/vn-templates?after=x", 200, "limit=50 sort=name:asc, cursor='x' meta"},
        {"/list/vn-templates?sort=created_at:asc&after=2025-01-01T02:00:00.5%2B02:00&after=n", 200,
         "limit=50 sort=created_at:asc,name:asc, cursor='2025-01-01T02:00:00.5+02:00''n' meta"},
        {"/list/templates?after=a&after=b", 200, "limit=50 sort=name:asc,os_distro:asc, cursor='a''b' meta"},
    });
}

// The documentation is derived from the same configurations that check requests, so a change to a
// list's fields or default sort has to be reflected here as well.
TEST(ListQueryDocs, ThreeParametersPerConfiguration) {
    using nlohmann::json;
    auto ve = pagination_params_doc(PaginationList::ve);
    // Each allowed field contributes an asc and a desc entry in field order, the sort example is
    // the default sort, and maxItems is the number of allowed fields, seven for VEs.
    EXPECT_EQ(ve, json::parse(R"J([
      {"name":"sort","in":"query","required":false,
       "description":"Sort fields in format 'field:direction'. Can be specified multiple times for multi-field sorting.",
       "schema":{"type":"array","items":{"type":"string","enum":["name:asc","name:desc","kind:asc","kind:desc",
         "state:asc","state:desc","uuid:asc","uuid:desc","node_id:asc","node_id:desc","vcpus:asc","vcpus:desc",
         "memory:asc","memory:desc"]},"examples":[["uuid:asc","node_id:asc"]]}},
      {"name":"after","in":"query","required":false,
       "description":"Pagination cursor values matching sort field order. Can be specified multiple times to match the number of sort fields.",
       "schema":{"type":"array","items":{"oneOf":[{"type":"string"},{"type":"integer"}]},"minItems":1,"maxItems":7,
         "examples":[["value1","value2"]]}},
      {"name":"limit","in":"query","required":false,
       "description":"Maximum number of items to return (default: 50, max: 200)",
       "schema":{"type":"integer","default":50,"minimum":1.0,"maximum":200.0,"examples":[10]}}])J"));
    // Parsed numbers compare equal whether written 200 or 200.0, so the comparison above cannot
    // tell them apart; the dumped text can. Object keys are dumped in alphabetical order, which
    // puts maximum ahead of minimum.
    EXPECT_NE(ve.dump().find(R"("maximum":200.0,"minimum":1.0)"), std::string::npos) << ve.dump();
    // The comma right after 50 rules out 50.0: the default is written as an integer although the
    // bounds are not.
    EXPECT_NE(ve.dump().find(R"("default":50,)"), std::string::npos);

    // The parts of the documentation that vary from list to list; the rest is compared with the VE
    // list or checked directly in the loop.
    struct Expect {
        PaginationList list;
        std::vector<std::string> sort_enum;
        std::vector<std::string> example;
        // The value types a cursor may have: integer appears only for lists with vcpus or memory,
        // date-time only for the one with created_at and updated_at. Each type is listed once,
        // however many fields share it.
        json alternatives;
        std::size_t max_items;
    };
    // The seven lists besides the VE one. For each, max_items is half the length of sort_enum,
    // because a field has two directions: six for node_ve with its twelve entries.
    const Expect lists[] = {
        {PaginationList::node_vn, {"name:asc", "name:desc"}, {"name:asc"}, json::parse(R"([{"type":"string"}])"), 1},
        {PaginationList::vn, {"name:asc", "name:desc", "node_id:asc", "node_id:desc"}, {"name:asc", "node_id:asc"},
         json::parse(R"([{"type":"string"}])"), 2},
        {PaginationList::ct_template, {"name:asc", "name:desc", "node_id:asc", "node_id:desc"},
         {"name:asc", "node_id:asc"}, json::parse(R"([{"type":"string"}])"), 2},
        {PaginationList::node_ve,
         {"name:asc", "name:desc", "kind:asc", "kind:desc", "state:asc", "state:desc", "uuid:asc", "uuid:desc",
          "vcpus:asc", "vcpus:desc", "memory:asc", "memory:desc"},
         {"uuid:asc"}, json::parse(R"([{"type":"string"},{"type":"integer"}])"), 6},
        {PaginationList::ve_template,
         {"name:asc", "name:desc", "kind:asc", "kind:desc", "uuid:asc", "uuid:desc", "node_id:asc", "node_id:desc"},
         {"uuid:asc", "node_id:asc"}, json::parse(R"([{"type":"string"}])"), 4},
        {PaginationList::vn_template,
         {"name:asc", "name:desc", "id:asc", "id:desc", "created_at:asc", "created_at:desc", "updated_at:asc",
          "updated_at:desc"},
         {"name:asc"}, json::parse(R"([{"type":"string"},{"type":"string","format":"date-time"}])"), 4},
        {PaginationList::template_,
         {"name:asc", "name:desc", "os_distro:asc", "os_distro:desc", "kind:asc", "kind:desc"},
         {"name:asc", "os_distro:asc"}, json::parse(R"([{"type":"string"}])"), 3},
    };
    for (const auto& e : lists) {
        auto params = pagination_params_doc(e.list);
        // An assertion that stops the test, because the lines below index the three parameters by
        // position.
        ASSERT_EQ(params.size(), 3u);
        EXPECT_EQ(params[0]["schema"]["items"]["enum"], json(e.sort_enum));
        // Two levels of array are intended: the examples hold one entry, and that entry is itself
        // the list of sort values.
        EXPECT_EQ(params[0]["schema"]["examples"], json::array({json(e.example)}));
        EXPECT_EQ(params[1]["schema"]["items"]["oneOf"], e.alternatives);
        EXPECT_EQ(params[1]["schema"]["maxItems"], e.max_items);
        EXPECT_EQ(params[1]["schema"]["examples"], json::parse(R"([["value1","value2"]])"));
        // limit does not depend on the list, so it must equal the VE list's third parameter in
        // full.
        EXPECT_EQ(params[2], ve[2]);
        for (const auto& p : params) {
            // Exactly name, in, required, description and schema, so a stray member in a parameter
            // is noticed.
            EXPECT_EQ(p.size(), 5u);
            // with_count is accepted in requests but is not to be documented among these
            // parameters.
            EXPECT_NE(p["name"], "with_count");
        }
    }
}

}  // namespace
}  // namespace quelm_controller::api::list
