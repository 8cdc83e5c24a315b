// Filter records read from query strings through a loopback server: every accepted form and
// every refusal text, as a client sees them.
#include <gtest/gtest.h>

#include "query_server.hpp"

namespace quelm_controller::api::test {
namespace {

// Joined to each expected refusal by check(), so the table rows hold only the text that follows
// it.
constexpr const char* kRejected = "Failed to deserialize query string: ";
// Ends every status refusal in the tables. Bodies are compared byte for byte, so the order and the
// backquotes matter as much as the names.
const std::string kStatuses = "one of `PENDING`, `RUNNING`, `COMPLETED`, `FAILED`, `CANCELLED`";

// Takes the expected wording from the date parser itself, so the tables need no copy of it. `text`
// must be one the parser refuses, since error() is read without a check.
std::string datetime_message(std::string_view text) {
    return std::string(quelm_common::datetime::parse_rfc3339(text).error().message());
}

// One request and its outcome. `status` decides how `body` is read: as the whole answer for 200,
// otherwise as the part after kRejected.
struct Case {
    std::string target;
    int status;
    std::string body;  // the description of the record, or the refusal after the common prefix
};

// Sends the cases one after another and checks both the answer and the change in the statement
// counter. EXPECT is used throughout, so one failing target does not hide the rest.
void check(QueryServer& server, const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        // Read afresh for each case because earlier cases have already moved the counter; only the
        // difference tells something about this request.
        const int before = g_statements.load();
        auto answer = server.get(c.target);
        EXPECT_EQ(answer.status, c.status) << c.target;
        if (c.status == 200) {
            EXPECT_EQ(answer.body, c.body) << c.target;
            EXPECT_EQ(g_statements.load(), before + 1) << c.target;
        } else {
            EXPECT_EQ(answer.body, kRejected + c.body) << c.target;
            EXPECT_EQ(g_statements.load(), before) << c.target << ": a refused query runs nothing";
        }
    }
}

// The rows also pin which error wins. Refusals follow the order of the query: in
// `resource_id=x&node_id=:&status=bad` node_id is reported, not status. Descriptions follow the
// record's order instead, so operation_type prints before status even when status was sent first.
// Names the record lacks, such as STATUS or sort, are ignored.
TEST(FilterRead, TaskListRecord) {
    QueryServer server;
    // A value splits at its first colon: `2025-01-01T00:00:00Z` alone yields the operator
    // `2025-01-01T00`, while `eq:a:b` keeps `a:b`. An empty `status=` means no filter, but `in:`
    // holds one empty piece, which an enum refuses. A bare plus decodes to a space, so a time
    // offset needs %2B. Dates are parsed before the operator is judged: `contains:yesterday` gives
    // the date error, `contains:` with a good date the operator error.
    check(server, {
        {"/tasks", 200, ""},
        {"/tasks?", 200, ""},
        {"/tasks?status=RUNNING", 200, "status=eq:RUNNING;"},
        {"/tasks?status=eq:RUNNING", 200, "status=eq:RUNNING;"},
        {"/tasks?status=running", 400, "status: unknown variant `running`, expected " + kStatuses},
        {"/tasks?status=in:RUNNING,FAILED", 200, "status=in:RUNNING|FAILED;"},
        {"/tasks?status=in:RUNNING,%20FAILED", 400, "status: unknown variant ` FAILED`, expected " + kStatuses},
        {"/tasks?status=in:RUNNING,+FAILED", 400, "status: unknown variant ` FAILED`, expected " + kStatuses},
        {"/tasks?status=in:", 400, "status: unknown variant ``, expected " + kStatuses},
        {"/tasks?status=", 200, ""},
        {"/tasks?status", 200, ""},
        {"/tasks?status=RUNNING&status=PENDING", 400, "status: unsupported value"},
        {"/tasks?status=&status=", 400, "status: unsupported value"},
        {"/tasks?status=contains:RUNNING", 400, "status: Cannot use 'contains' with enums"},
        {"/tasks?status=ge:RUNNING", 400, "status: Cannot use 'ge' with enums"},
        {"/tasks?STATUS=RUNNING&statuses=RUNNING&sort=x", 200, ""},
        {"/tasks?status=RUNNING&operation_type=in:start,stop", 200, "operation_type=in:start|stop;status=eq:RUNNING;"},
        {"/tasks?operation_type=in:suspend,stop,add_disk", 200, "operation_type=in:suspend|stop|add_disk;"},
        {"/tasks?created_at=2025-01-01T00:00:00Z", 400, "created_at: Invalid operator: 2025-01-01T00"},
        {"/tasks?created_at=gt:2025-01-01T00:00:00Z", 200, "created_at=gt:2025-01-01T00:00:00Z;"},
        {"/tasks?created_at=ge:2025-01-01T00:00:00%2B02:00", 200, "created_at=ge:2025-01-01T00:00:00+02:00;"},
        {"/tasks?created_at=ge:2025-01-01T00:00:00+02:00", 400,
         "created_at: " + datetime_message("2025-01-01T00:00:00 02:00")},
        {"/tasks?created_at=contains:2025-01-01T00:00:00Z", 400, "created_at: Cannot use 'contains' with comparable types"},
        {"/tasks?created_at=in:2025-01-01T00:00:00Z", 400, "created_at: Cannot use 'in' with comparable types"},
        {"/tasks?created_at=contains:yesterday", 400, "created_at: " + datetime_message("yesterday")},
        {"/tasks?created_at=lt:2025-01-01", 400, "created_at: " + datetime_message("2025-01-01")},
        {"/tasks?created_at=le:2025-13-01T00:00:00Z", 400, "created_at: " + datetime_message("2025-13-01T00:00:00Z")},
        {"/tasks?resource_type=VE", 400,
         "resource_type: unknown variant `VE`, expected one of `node`, `ve`, `ve_template`, `ct_template`, `vn`, "
         "`vn_template`, `task`"},
        {"/tasks?operation_type=Start", 400,
         "operation_type: unknown variant `Start`, expected one of `add_disk`, `add_iface`, `change`, `create`, "
         "`delete`, `migrate`, `pause`, `reboot`, `remove_disk`, `remove_iface`, `reset`, `restart`, `resume`, "
         "`start`, `suspend`, `stop`"},
        {"/tasks?node_id=contains:abc", 400, "node_id: Cannot use 'contains' with enums"},
        {"/tasks?node_id=a:b", 400, "node_id: Invalid operator: a"},
        {"/tasks?node_id=eq:a:b", 200, "node_id=eq:a:b;"},
        {"/tasks?node_id=EQ:x", 400, "node_id: Invalid operator: EQ"},
        {"/tasks?node_id=:x", 400, "node_id: Invalid operator: "},
        {"/tasks?node_id=%20eq:x", 400, "node_id: Invalid operator:  eq"},
        {"/tasks?resource_id=in:a,,b", 200, "resource_id=in:a||b;"},
        {"/tasks?resource_id=%FFx", 200, "resource_id=eq:\xEF\xBF\xBDx;"},
        {"/tasks?resource_id=a%00b", 400, "resource_id: value contains a NUL byte"},
        {"/tasks?status=bad&operation_type=bad", 400, "status: unknown variant `bad`, expected " + kStatuses},
        {"/tasks?resource_id=x&node_id=:&status=bad", 400, "node_id: Invalid operator: "},
    });
}

TEST(FilterRead, InListsHoldAtMostAThousandPieces) {
    QueryServer server;
    std::string thousand = "in:";
    // The first piece goes without a comma; a leading one would add an empty piece and make 1001.
    for (int i = 0; i < 1000; ++i) thousand += i ? ",x" : "x";
    std::string statuses = "in:";
    for (int i = 0; i < 1000; ++i) statuses += i ? ",RUNNING" : "RUNNING";
    auto ok = server.get("/tasks?node_id=" + thousand);
    EXPECT_EQ(ok.status, 200);
    // Accepted pieces are described with a bar between them, so 1000 pieces show 999 bars.
    EXPECT_EQ(std::count(ok.body.begin(), ok.body.end(), '|'), 999);
    EXPECT_EQ(server.get("/tasks?status=" + statuses).status, 200);
    // Each list gains one piece, making 1001. A trailing comma is enough, as the empty piece after
    // it counts. With `,bad` the count is reported and not the unknown variant, so the limit is
    // checked first.
    check(server, {
        {"/tasks?node_id=" + thousand + ",", 400, "node_id: Too many values for 'in' (at most 1000)"},
        {"/tasks?status=" + statuses + ",bad", 400, "status: Too many values for 'in' (at most 1000)"},
        {"/ves?name=" + thousand + ",y", 400, "name: Too many values for 'in' (at most 1000)"},
    });
}

TEST(FilterRead, StringAndTextMembersOfTheOtherLists) {
    QueryServer server;
    // Unlike enums, strings keep empty values: `eq:`, `in:` and `contains:` all stay as filters.
    // `%25_` arrives as `%_` and is described unescaped. The node-ves record has no node_id, so
    // that pair leaves no trace in its description.
    check(server, {
        {"/ves?name=contains:", 200, "name=contains:;"},
        {"/ves?name=in:", 200, "name=in:;"},
        {"/ves?name=eq:", 200, "name=eq:;"},
        {"/ves?name=in:a,,b&os_distro=contains:%25_", 200, "name=in:a||b;os_distro=contains:%_;"},
        {"/ves?name=lt:x", 400, "name: Cannot use 'lt' with strings"},
        {"/ves?name=a:b", 400, "name: Invalid operator: a"},
        {"/ves?kind=contains:x", 400, "kind: Cannot use 'contains' with enums"},
        {"/ves?kind=VM&state=in:RUNNING,stopped&node_id=n1", 200, "kind=eq:VM;state=in:RUNNING|stopped;node_id=eq:n1;"},
        {"/node-ves?node_id=n1&name=x", 200, "name=eq:x;"},
        {"/vns?node_id=in:n1,n2&name=contains:br", 200, "name=contains:br;node_id=in:n1|n2;"},
        {"/templates?kind=CT_OS_TEMPLATE&os_distro=ubuntu", 200, "os_distro=eq:ubuntu;kind=eq:CT_OS_TEMPLATE;"},
        {"/nodes?connection_state=in:CONNECTED,ERROR", 200, "connection_state=in:CONNECTED|ERROR;"},
        {"/nodes?connection_state=connected", 400,
         "connection_state: unknown variant `connected`, expected one of `DISCONNECTED`, `CONNECTED`, `CONNECTING`, "
         "`ERROR`"},
        {"/nodes?name=contains:a_b%00", 400, "name: value contains a NUL byte"},
    });
}

TEST(FilterRead, NodeScopedRecordsFoldAsTheClusterWideOnes) {
    // One set of pairs feeds both node records; each picks the members it knows and passes over
    // the others.
    auto pairs = quelm_common::serde::QueryPairs::parse("name=contains:x&kind=VM&node_id=n1&os_distro=in:a,b");
    auto node_ves = schema::NodeVirtualEnviromentQuery::read(pairs);
    // node_id is left out here because the cluster-wide record does read it, and the folded node
    // record would then not compare equal.
    auto cluster = schema::VirtualEnvironmentQuery::read(
        quelm_common::serde::QueryPairs::parse("name=contains:x&kind=VM&os_distro=in:a,b"));
    ASSERT_TRUE(node_ves && cluster);
    EXPECT_EQ(schema::to_cluster_query(*node_ves), *cluster);
    auto node_vns = schema::NodeVirtualNetworkQuery::read(pairs);
    ASSERT_TRUE(node_vns);
    // Only name survives: kind, os_distro and node_id were in the pairs but are not part of this
    // result.
    EXPECT_EQ(describe(schema::to_cluster_query(*node_vns)), "name=contains:x;");
}

}  // namespace
}  // namespace quelm_controller::api::test
