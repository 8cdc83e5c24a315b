// The node endpoints of the built controller, on SQLite and on PostgreSQL, with node agents
// played by the fake node over real gRPC: registration, reads, the management status and the
// deletion of a node with everything stored for it.
#include "../app/node/certificates.hpp"
#include "../notification_sink.hpp"
#include "controller_process.hpp"
#include "db/repository/node.hpp"
#include "task/vn.hpp"
#include "task_rows.hpp"

#include <quelm/common/proto/compute.hpp>
#include <quelm/testing/fake_node.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <set>
#include <thread>
#include <tuple>

namespace quelm_controller::api::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using quelm_controller::test::ControllerOptions;
using quelm_controller::test::ControllerProcess;
using quelm_controller::test::WebhookSink;
using quelm_controller::test::kAdminToken;
using quelm_controller::test::raw_exchange;
using quelm_testing::eventually;
namespace fake = quelm_testing::fake_node;
namespace proto = quelm_common::proto;

// Sets only the node's id and leaves the other options at their defaults, so the port has to be
// read from the running node afterwards, as node_url() does.
std::unique_ptr<fake::FakeNode> start_node(const std::string& id) {
    fake::Options options;
    options.node_id = id;
    auto started = fake::FakeNode::start(options);
    EXPECT_TRUE(started) << started.error();
    return std::move(*started);
}

// Always gives a plain http address. The TLS test builds its own https address instead of calling
// this.
std::string node_url(const fake::FakeNode& node) { return "http://127.0.0.1:" + std::to_string(node.port()); }

// Leaves "enabled" out, so the controller's default applies, which the created reply in the first
// test shows to be true. Tests that need a disabled node build their own JSON. Dumping through
// json also escapes the tab and newline of the blank-id case properly.
std::string registration(const std::string& id, const std::string& name, const std::string& url) {
    return json{{"id", id}, {"name", name}, {"url", url}}.dump();
}

// The short period keeps the waits of the tests short: the 300 ms of quiet that settled() asks for
// span 15 periods of 20 ms. With a batch size of 100, one request body can carry several events,
// which is why events() flattens the bodies.
std::string notification_toml(const WebhookSink& sink) {
    return "[notification]\nhmac_key = \"k\"\nurl = \"http://127.0.0.1:" + std::to_string(sink.port()) +
           "/hook\"\nbatch_size = 100\nperiod_millis = 20\n";
}

// The change events the sink received, in order, from the `from`-th on.
std::vector<json> events(WebhookSink& sink, std::size_t from = 0) {
    // The list is rebuilt from the first request on at each call, so an event keeps its index and
    // a count taken earlier can be passed later as `from`.
    std::vector<json> out;
    for (const auto& request : sink.requests())
        for (const auto& event : json::parse(request.body)) out.push_back(event);
    // `from` is clamped to the list's size, so asking past the end gives an empty list: with 3
    // events and `from` 5, the 3 are erased and nothing beyond them is touched.
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(std::min(from, out.size())));
    return out;
}

// Those of `list` stamped at `since` (milliseconds since the epoch, as the events are) or later.
std::vector<json> stamped_from(const std::vector<json>& list, std::int64_t since) {
    // The comparison is inclusive: an event stamped in the same millisecond as `since` is kept,
    // since a request may cause its first event within the millisecond in which it was sent.
    std::vector<json> out;
    for (const auto& e : list)
        if (e.at("timestamp").get<std::int64_t>() >= since) out.push_back(e);
    return out;
}

// The system clock is used and not the steady one, because the result is compared with time stamps
// that the controller process writes, and only the system clock has an epoch shared between
// processes.
std::int64_t now_millis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Waits until no further event has arrived for 300 ms; the events so far.
std::size_t settled(WebhookSink& sink) {
    // Counts quiet rounds of 20 ms, 15 of them making the 300 ms. A changed count sets the counter
    // back to 0, so an event seen in round 10 starts the full wait again. It returns at once after
    // the quiet time even when no event has come at all, so a test that expects one waits for it
    // first.
    std::size_t seen = events(sink).size();
    for (int quiet = 0; quiet < 15;) {
        std::this_thread::sleep_for(20ms);
        const std::size_t now = events(sink).size();
        quiet = now == seen ? quiet + 1 : 0;
        seen = now;
    }
    return seen;
}

// "operation kind id" of each event.
std::vector<std::string> summary(const std::vector<json>& list) {
    // Reduces events to text that compares and prints easily. Time stamps, request ids and the
    // rest of the object are dropped, so a test that cares about those reads the event itself.
    std::vector<std::string> out;
    for (const auto& e : list)
        out.push_back(e.at("operation").get<std::string>() + " " + e.at("kind").get<std::string>() + " " +
                      e.at("object").at("id").get<std::string>());
    return out;
}

// The table name is joined into the text because a placeholder can stand for a value but not for a
// table. The node id is bound as a parameter.
std::size_t count_rows(const db::Database& db, const std::string& table, const std::string& node_id) {
    auto rows = db.run_blocking([&](db::Connection& c) {
        return c.query("SELECT COUNT(*) AS n FROM " + table + " WHERE node_id = $1", {db::Value(node_id)});
    });
    // A failed query must not look like an empty table, so it gives a number that no check for a
    // few rows or for none can match.
    if (!rows) return 9999;
    return static_cast<std::size_t>((*rows)[0].get<std::int64_t>("n").value());
}

// The node's rows in the six tables that deletion empties.
std::size_t rows_of_node(const db::Database& db, const std::string& node_id) {
    // The sum is 0 only if each of the tables is empty for the node. A count that fails adds 9999,
    // so a missing table cannot pass for an emptied one.
    std::size_t n = 0;
    for (const char* table : {"nodes", "ves", "vns", "ve_templates", "ct_templates", "durable_tasks"})
        n += count_rows(db, table, node_id);
    return n;
}

// Makes the controller's queries on a table fail while its rows are kept, and undoes it when
// called with the names swapped. The ASSERT leaves only this function, so callers wrap the call in
// ASSERT_NO_FATAL_FAILURE to stop the test as well.
void rename_table(const db::Database& db, const std::string& from, const std::string& to) {
    auto renamed = db.run_blocking(
        [&](db::Connection& c) { return c.execute_raw("ALTER TABLE " + from + " RENAME TO " + to); });
    ASSERT_TRUE(renamed.has_value()) << renamed.error().display();
}

// The uuid serves as the name too. The flag decides where the controller stores the event: in the
// deletion test, events with false end up in "ves" and those with true in "ve_templates".
proto::StateEvent ve_event(const std::string& uuid, bool is_template) {
    proto::StateEvent e;
    auto* ve = e.mutable_ve();
    ve->set_uuid(uuid);
    ve->set_name(uuid);
    ve->set_is_template(is_template);
    return e;
}

// Only the name is set, and it is also what identifies the network later: the event for its
// deletion carries "net" as the object's id.
proto::StateEvent vn_event(const std::string& name) {
    proto::StateEvent e;
    e.mutable_vn()->set_name(name);
    return e;
}

// One event carries the whole list of templates, unlike the VE and VN events, which tell of one
// object each.
proto::StateEvent ct_templates(std::initializer_list<std::string> names) {
    proto::StateEvent e;
    auto* list = e.mutable_ct_template_list();
    for (const auto& name : names) {
        auto* t = list->add_items();
        t->set_name(name);
        t->set_description("d");
    }
    return e;
}

// Runs each of its tests once per database backend; the parameter is handed to the
// ControllerProcess. The instantiation at the end of the file supplies the backends.
class NodeEndpoints : public ::testing::TestWithParam<db::Backend> {
protected:
    // Registers the fake node and waits until it is connected.
    void register_connected(ControllerProcess& controller, const fake::FakeNode& node) {
        // The reply to a registration comes before the connection is up, so the state is polled
        // afterwards. Without that wait, events pushed by a test might find no subscriber. The
        // ASSERTs here end only this helper, hence the ASSERT_NO_FATAL_FAILURE around its calls.
        auto created = controller.request("POST", "/v1/nodes", registration(node.node_id(), node.node_id(), node_url(node)));
        ASSERT_EQ(created.status, 201) << created.body;
        ASSERT_TRUE(eventually([&] {
            return controller.request("GET", "/v1/nodes/" + node.node_id()).json().at("connection_state") == "CONNECTED";
        }));
    }
};

TEST_P(NodeEndpoints, RegistrationStoresConnectsAndRefusesASecondOne) {
    // The sink comes first because its port goes into the controller's configuration, and because
    // locals are destroyed in reverse order: the controller is gone before the address it posts
    // to.
    WebhookSink sink;
    ControllerOptions options;
    options.extra_toml = notification_toml(sink);
    ControllerProcess controller(GetParam());
    ASSERT_TRUE(controller.start(options));
    auto node = start_node("n1");

    auto created = controller.request("POST", "/v1/nodes", registration("n1", "node one", node_url(*node)),
                                      {{"x-request-id", "req-register"}});
    ASSERT_EQ(created.status, 201) << created.body;
    // The whole text is compared, so the order of the members counts as well. The node is still
    // DISCONNECTED here with no server data, since the reply does not wait for the connection.
    EXPECT_EQ(created.body, R"({"message":"Node 'n1' created successfully","node":{"id":"n1","name":"node one","url":")" +
                                node_url(*node) +
                                R"(","connection_state":"DISCONNECTED","last_seen":0,"reconnect_attempts":0,"enabled":true,"server":null}})");
    ASSERT_TRUE(node->wait_for_subscribers(1, 10s));
    // The controller subscribes under "controller-" followed by the node's id, so the list shows
    // both that it is connected and for which node.
    EXPECT_EQ(node->subscribers(), std::vector<std::string>{"controller-n1"});
    EXPECT_TRUE(eventually(
        [&] { return controller.request("GET", "/v1/nodes/n1").json().at("connection_state") == "CONNECTED"; }));
    ASSERT_TRUE(eventually([&] { return !events(sink).empty(); }));
    // The registration was sent with an x-request-id header, yet its event carries a null
    // request_id: the header's value is not passed on to this event.
    const json first = events(sink).front();
    EXPECT_EQ(summary({first}), std::vector<std::string>{"created quelm node n1"}) << ::testing::PrintToString(summary(events(sink)));
    EXPECT_TRUE(first.at("request_id").is_null());

    // The name differs and the address is the same, so the refusal rests on the id alone.
    auto again = controller.request("POST", "/v1/nodes", registration("n1", "other", node_url(*node)));
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.body, R"({"error":"Node with ID 'n1' already exists","details":null})");

    // Disabled: stored and registered, never connected.
    auto off = start_node("off");
    auto disabled = controller.request(
        "POST", "/v1/nodes", json{{"id", "off"}, {"name", "off"}, {"url", node_url(*off)}, {"enabled", false}}.dump());
    ASSERT_EQ(disabled.status, 201) << disabled.body;
    EXPECT_EQ(disabled.json().at("node").at("enabled"), false);
    // That something does not happen cannot be waited for, so the test gives a wrong connection
    // 300 ms to show itself. The log is searched too, which would reveal a connection manager that
    // started but had not yet subscribed.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(off->subscribers().empty());
    EXPECT_EQ(controller.log().find("Starting gRPC connection manager for node: off"), std::string::npos);

    // Twenty registrations of one new id at once: one wins.
    auto raced = start_node("n3");
    // std::launch::async gives each request a thread of its own, so the registrations really
    // overlap. Existence checks alone could let several through; one 201 and nineteen 409 add up
    // to the twenty, leaving no room for a 500 from a collision in the database.
    std::vector<std::future<unsigned>> answers;
    for (int i = 0; i < 20; ++i)
        answers.push_back(std::async(std::launch::async, [&] {
            return controller.request("POST", "/v1/nodes", registration("n3", "raced", node_url(*raced))).status;
        }));
    std::multiset<unsigned> statuses;
    for (auto& a : answers) statuses.insert(a.get());
    EXPECT_EQ(statuses.count(201), 1u);
    EXPECT_EQ(statuses.count(409), 19u);
    auto& db = controller.database();
    EXPECT_EQ(count_rows(db, "nodes", "n3"), 1u);
    ASSERT_TRUE(raced->wait_for_subscribers(1, 10s));
    // A second connection, made by a registration that lost, might come a little later than the
    // first, so the count is taken only after a pause.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(raced->subscribers().size(), 1u);
}

TEST_P(NodeEndpoints, RegistrationConnectsOverTlsWithTheConfiguredClientCertificate) {
    quelm_testing::Certificates certs;
    fake::Options node_options;
    node_options.node_id = "secure";
    // The fake node takes the contents of the certificate files, while the controller's
    // configuration below takes their paths. Both sides are given the same ca.pem.
    node_options.tls = fake::TlsOptions{certs.read("named.pem"), certs.read("named.key"), certs.read("ca.pem")};
    auto started = fake::FakeNode::start(node_options);
    ASSERT_TRUE(started) << started.error();
    auto node = std::move(*started);
    ControllerOptions options;
    options.extra_toml = "[tls]\nca_cert_path = \"" + certs.path("ca.pem") + "\"\nclient_cert_path = \"" +
                         certs.path("client.pem") + "\"\nclient_key_path = \"" + certs.path("client.key") + "\"\n";
    ControllerProcess controller(GetParam());
    ASSERT_TRUE(controller.start(options));
    const std::string url = "https://127.0.0.1:" + std::to_string(node->port());
    auto created = controller.request("POST", "/v1/nodes", registration("secure", "node-a.test", url));
    ASSERT_EQ(created.status, 201) << created.body;
    // A subscriber can appear only once the TLS handshake has succeeded, so this is the real proof
    // that the configured certificates were used. The log is printed on failure because a refused
    // handshake leaves no trace in the reply to the registration.
    ASSERT_TRUE(node->wait_for_subscribers(1, 10s)) << controller.log();
    EXPECT_EQ(node->subscribers(), std::vector<std::string>{"controller-secure"});
    EXPECT_TRUE(eventually(
        [&] { return controller.request("GET", "/v1/nodes/secure").json().at("connection_state") == "CONNECTED"; }));
}

TEST_P(NodeEndpoints, RefusedRegistrationsStoreAndPublishNothing) {
    WebhookSink sink;
    ControllerOptions options;
    options.extra_toml = notification_toml(sink);
    ControllerProcess controller(GetParam());
    ASSERT_TRUE(controller.start(options));
    auto& db = controller.database();
    // The one registration that succeeds. It is disabled, so no connection attempt adds state
    // changes or events, and at the end of the test exactly its row and its event must be there.
    auto dup = json{{"id", "dup"}, {"name", "dup"}, {"url", "http://127.0.0.1:1"}, {"enabled", false}};
    ASSERT_EQ(controller.request("POST", "/v1/nodes", dup.dump()).status, 201);

    struct Case {
        std::string name;
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;  // none: a JSON content type
        int status;
        std::string answer;  // exact, or the start of a plain-text answer
        bool prefix = false;
    };
    const std::string valid = registration("new", "new", "http://127.0.0.1:1");
    // The blank name comes with a blank URL as well, and the answer names only the name: the
    // fields are checked one after the other and the first fault is reported. Two of the blanks
    // lie outside ASCII, so trimming only ASCII spaces would not do. The "exists" case has another
    // URL than the stored node, so the id decides.
    const std::vector<Case> cases = {
        {"no JSON content type", valid, {{"content-type", "text/plain"}}, 415,
         "Expected request with `Content-Type: application/json`"},
        {"malformed", "{\"id\": ", {}, 400, "Failed to parse the request body as JSON: ", true},
        {"url missing", R"({"id": "new", "name": "new"})", {}, 422,
         "Failed to deserialize the JSON body into the target type: ", true},
        {"blank id", registration(" \t\n", "new", "http://x"), {}, 400,
         R"({"error":"Node ID cannot be empty","details":null})"},
        {"blank name", registration("new", "\xE3\x80\x80", "  "), {}, 400,
         R"({"error":"Node name cannot be empty","details":null})"},
        {"blank url", registration("new", "new", "\xC2\xA0"), {}, 400,
         R"({"error":"Node URL cannot be empty","details":null})"},
        {"no scheme", registration("new", "new", "127.0.0.1:5123"), {}, 400,
         R"({"error":"Invalid URL format","details":"URL must be a valid HTTP/HTTPS URL"})"},
        {"exists", registration("dup", "dup", "http://127.0.0.1:2"), {}, 409,
         R"({"error":"Node with ID 'dup' already exists","details":null})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = controller.request("POST", "/v1/nodes", c.body, c.headers);
        EXPECT_EQ(answer.status, c.status);
        // The text after the fixed start is the parser's own description of the error, so only the
        // start is compared; rfind(text, 0) == 0 means "begins with".
        if (c.prefix) EXPECT_EQ(answer.body.rfind(c.answer, 0), 0u) << answer.body;
        else EXPECT_EQ(answer.body, c.answer);
    }
    // A body over 2 MiB, refused as soon as its length is known (on a raw socket: the server
    // answers and closes before a client could send it all).
    const std::string over = "POST /v1/nodes HTTP/1.1\r\nhost: 127.0.0.1\r\nx-auth-token: " + std::string(kAdminToken) +
                             "\r\ncontent-type: application/json\r\ncontent-length: 2097153\r\n\r\n{";
    const std::string refused = raw_exchange(controller.port(), over);
    EXPECT_EQ(refused.rfind("HTTP/1.1 413 ", 0), 0u) << refused;
    EXPECT_NE(refused.find("Failed to buffer the request body: length limit exceeded"), std::string::npos) << refused;

    // The existence check failing.
    ASSERT_NO_FATAL_FAILURE(rename_table(db, "nodes", "nodes_away"));
    // The body is valid and its id is new, so the request passes the checks on the fields and
    // reaches the database query. The table gets its name back before the answer is examined,
    // because the rest of the test reads it.
    auto failing = controller.request("POST", "/v1/nodes", valid);
    ASSERT_NO_FATAL_FAILURE(rename_table(db, "nodes_away", "nodes"));
    EXPECT_EQ(failing.status, 500);
    const json failure = json::parse(failing.body);
    EXPECT_EQ(failure.at("error"), "Database error while checking node existence");
    EXPECT_FALSE(failure.at("details").get<std::string>().empty());
    // Parsing loses the order of the members, so the raw text is checked for "error" coming first.
    EXPECT_EQ(failing.body.rfind(R"({"error":)", 0), 0u);

    // settled() alone could return before the first event arrives. Waiting for one event and then
    // for quiet also gives an event of a refused registration the time to show up.
    ASSERT_TRUE(eventually([&] { return !events(sink).empty(); }));
    settled(sink);
    EXPECT_EQ(summary(events(sink)), std::vector<std::string>{"created quelm node dup"});
    auto rows = db.run_blocking([](db::Connection& c) { return c.query("SELECT node_id FROM nodes", {}); });
    ASSERT_TRUE(rows.has_value());
    EXPECT_EQ(rows->size(), 1u);
}

TEST_P(NodeEndpoints, ReadsFilterTheStoredRows) {
    ControllerProcess controller(GetParam());
    ASSERT_TRUE(controller.start());
    // Taken after the controller is up, so its uptime is at least the time measured from here. The
    // check at the end of the test relies on that.
    const auto started = std::chrono::steady_clock::now();
    auto list = controller.request("GET", "/v1/nodes");
    EXPECT_EQ(list.status, 200);
    EXPECT_EQ(list.body, R"({"nodes":[],"total_count":0,"connected_count":0})");
    auto status = controller.request("GET", "/v1/status");
    EXPECT_EQ(status.status, 200);
    // The uptime varies from run to run, so the comparison stops right before its value.
    EXPECT_EQ(status.body.rfind(R"({"service_name":"QUELM Node Management Service","nodes_managed":0,"nodes_connected":0,"uptime_secs":)", 0),
              0u)
        << status.body;
    auto abc = controller.request("GET", "/v1/nodes/abc");
    EXPECT_EQ(abc.status, 404);
    EXPECT_EQ(abc.body, R"({"error":"Node not found","node_id":"abc"})");

    namespace node_repo = db::repository::node;
    using db::model::node::ConnectionState;
    auto& db = controller.database();
    // The rows go straight into the database, past the registration endpoint, so the controller
    // manages no connection for them and nothing changes their states during the test. Two names
    // hold a colon, the character that separates an operator from its value in a filter.
    const std::vector<std::tuple<std::string, std::string, ConnectionState>> stored = {
        {"a", "web:1", ConnectionState::CONNECTED},
        {"b", "web-2", ConnectionState::ERROR},
        {"c", "db", ConnectionState::CONNECTING},
        {"d", "web:1 backup", ConnectionState::DISCONNECTED},
    };
    for (const auto& [id, name, state] : stored) {
        config::NodeConfig node{id, name, "http://127.0.0.1:1", true, {}, {}, {}};
        ASSERT_TRUE(db::test::run_coroutine(node_repo::NodeRepository::create(db, node)).has_value());
        // A node's configuration has no connection state, so it is set in a second step after the
        // row exists.
        ASSERT_TRUE(db::test::run_coroutine(node_repo::NodeRepository::update_connection_state(db, id, state)));
    }
    struct Case {
        std::string query;
        std::set<std::string> ids;
        std::size_t connected = 0;
        bool refused = false;
    };
    // A plain value with a colon is refused, while after "eq:" the rest is taken whole:
    // name=eq:web:1 finds "a" but not "d", whose name is longer. State names are case-sensitive.
    // Conditions joined by & must both hold. The last query shows that limit, sort and after have
    // no effect here, as the four nodes come back.
    const std::vector<Case> cases = {
        {"", {"a", "b", "c", "d"}, 1},
        {"name=web:1", {}, 0, true},
        {"name=eq:web:1", {"a"}, 1},
        {"name=contains:web", {"a", "b", "d"}, 1},
        {"name=in:db,web-2", {"b", "c"}},
        {"connection_state=CONNECTED", {"a"}, 1},
        {"connection_state=connected", {}, 0, true},
        {"connection_state=in:ERROR,CONNECTING", {"b", "c"}},
        {"name=contains:web&connection_state=DISCONNECTED", {"d"}},
        {"limit=1&sort=name:desc&after=x", {"a", "b", "c", "d"}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto answer = controller.request("GET", "/v1/nodes?" + c.query);
        if (c.refused) {
            EXPECT_EQ(answer.status, 400);
            EXPECT_EQ(answer.body.rfind("Failed to deserialize query string: ", 0), 0u) << answer.body;
            continue;
        }
        ASSERT_EQ(answer.status, 200) << answer.body;
        const json body = answer.json();
        std::set<std::string> ids;
        for (const auto& n : body.at("nodes")) ids.insert(n.at("id").get<std::string>());
        EXPECT_EQ(ids, c.ids);
        // Both counts belong to the filtered list and not to the table: name=contains:web gives a,
        // b and d, so the total is 3, and of these only "a" is connected.
        EXPECT_EQ(body.at("total_count"), c.ids.size());
        EXPECT_EQ(body.at("connected_count"), c.connected);
        EXPECT_FALSE(body.contains("meta"));
    }
    // The ERROR state is written as an object holding a message, here empty, while the other
    // states are plain strings. A client that reads the state must expect both forms.
    auto error_node = controller.request("GET", "/v1/nodes?name=web-2").json();
    EXPECT_EQ(error_node.at("nodes").at(0).at("connection_state"), json({{"ERROR", ""}}));

    auto one = controller.request("GET", "/v1/nodes/a");
    EXPECT_EQ(one.status, 200);
    // The members stand in alphabetical order here, unlike in the reply to a registration, which
    // begins with the id. The exact text pins this down.
    EXPECT_EQ(one.body,
              R"({"connection_state":"CONNECTED","enabled":true,"id":"a","last_seen":0,"name":"web:1","reconnect_attempts":0,"server":null,"url":"http://127.0.0.1:1"})");

    // Sleeping until 2.1 s after `started` makes sure that two full seconds have passed, whatever
    // time the queries above took, so the count of whole seconds is at least 2.
    std::this_thread::sleep_until(started + 2100ms);
    const json counts = controller.request("GET", "/v1/status").json();
    EXPECT_EQ(counts.at("nodes_managed"), 4);
    EXPECT_EQ(counts.at("nodes_connected"), 1);
    EXPECT_GE(counts.at("uptime_secs").get<std::uint64_t>(), 2u);
}

TEST_P(NodeEndpoints, DeletionRemovesEverythingOfTheNode) {
    WebhookSink sink;
    ControllerOptions options;
    options.extra_toml = notification_toml(sink);
    ControllerProcess controller(GetParam());
    ASSERT_TRUE(controller.start(options));
    auto& db = controller.database();
    auto node = start_node("n1");
    ASSERT_NO_FATAL_FAILURE(register_connected(controller, *node));

    // The numbers stored here and below come back in the reply: 2 VEs, 5 VE templates, 1 VN, 1 CT
    // template and 3 tasks. The node's events are stored in the background, so the test polls the
    // tables before it goes on.
    for (const char* ve : {"ve-1", "ve-2"}) node->push_event(ve_event(ve, false));
    for (int i = 1; i <= 5; ++i) node->push_event(ve_event("tpl-" + std::to_string(i), true));
    node->push_event(vn_event("net"));
    node->push_event(ct_templates({"ct-1"}));
    ASSERT_TRUE(eventually([&] {
        return count_rows(db, "ves", "n1") == 2 && count_rows(db, "ve_templates", "n1") == 5 &&
               count_rows(db, "vns", "n1") == 1 && count_rows(db, "ct_templates", "n1") == 1;
    }));
    std::vector<std::string> tasks;
    // The tasks are written directly and are already finished, so no run has to be ended for them
    // and each gives just one "deleted" event.
    for (auto status : {md::TaskStatus::COMPLETED, md::TaskStatus::FAILED, md::TaskStatus::COMPLETED})
        tasks.push_back(store_task(db, {status, "ve-1", md::ResourceType::ve, md::OperationType::start, "n1"}));
    // The deletion's events are those stamped from the request on: an event from before that
    // a loaded machine delivers late is not taken for one of them.
    settled(sink);
    // Has to be taken after the quiet and before the request: earlier, it would let in events of
    // the setup; later, it could miss the first event of the deletion.
    const std::int64_t since = now_millis();
    auto deleted = controller.request("DELETE", "/v1/nodes/n1");
    ASSERT_EQ(deleted.status, 200) << deleted.body;
    EXPECT_EQ(deleted.body,
              R"({"message":"Node 'n1' deleted successfully","node_id":"n1","deleted_records":{"ves_deleted":2,"vns_deleted":1,"tasks_deleted":3,"ve_templates_deleted":5,"ct_templates_deleted":1}})");
    // The 12 related records are 2 + 1 + 3 + 5 + 1; the node's own row is not counted.
    EXPECT_TRUE(controller.wait_for_log(
        "Successfully deleted node n1 and 12 related records (VEs: 2, VNs: 1, Tasks: 3, VE Templates: 5, CT Templates: 1)"));
    EXPECT_EQ(rows_of_node(db, "n1"), 0u);
    EXPECT_TRUE(eventually([&] { return node->subscribers().empty(); }));

    // The order matters: the node is first updated, then its tasks, networks and templates go, and
    // the node itself goes last. Templates are reported with one "bulk" event per kind, 5 VE
    // templates giving a single one. The deletion of the two VEs gives no event of its own.
    std::vector<std::string> expected = {"updated quelm node n1"};
    for (const auto& t : tasks) expected.push_back("deleted quelm task " + t);
    for (const char* tail : {"deleted quelm vn net", "deleted quelm ve_template bulk", "deleted quelm ct_template bulk",
                             "deleted quelm node n1"})
        expected.push_back(tail);
    ASSERT_TRUE(eventually([&] { return stamped_from(events(sink), since).size() >= expected.size(); }))
        << ::testing::PrintToString(summary(events(sink))) << "\n" << controller.log();
    // The wait above ends as soon as enough events are there. This pause lets surplus ones arrive,
    // which the exact comparison below then catches.
    std::this_thread::sleep_for(200ms);
    auto seen = summary(stamped_from(events(sink), since));
    // The task events come in the order the rows were read.
    std::sort(seen.begin() + 1, seen.begin() + 4);
    // Positions 1 to 3 hold the three task events in both lists, and only these are sorted; the
    // others must still match in place. At least 8 events were waited for, so the range lies
    // inside the list.
    std::sort(expected.begin() + 1, expected.begin() + 4);
    EXPECT_EQ(seen, expected);

    auto again = controller.request("DELETE", "/v1/nodes/n1");
    EXPECT_EQ(again.status, 404);
    EXPECT_EQ(again.body, R"({"error":"Node not found","node_id":"n1"})");
}

TEST_P(NodeEndpoints, AFailedStepLeavesTheRestForARepeatedDeletion) {
    ControllerProcess controller(GetParam());
    ASSERT_TRUE(controller.start());
    auto& db = controller.database();
    auto node = start_node("n1");
    ASSERT_NO_FATAL_FAILURE(register_connected(controller, *node));
    node->push_event(ve_event("ve-1", false));
    node->push_event(vn_event("net"));
    node->push_event(ve_event("tpl-1", true));
    ASSERT_TRUE(eventually([&] {
        return count_rows(db, "ves", "n1") == 1 && count_rows(db, "vns", "n1") == 1 &&
               count_rows(db, "ve_templates", "n1") == 1;
    }));
    store_task(db, {md::TaskStatus::COMPLETED, "ve-1", md::ResourceType::ve, md::OperationType::start, "n1"});

    // Makes the deletion fail in the middle. The counts below show the order of its steps: tasks
    // and VEs are already gone, while networks, templates and the node remain. The steps are not
    // undone together, and the node's row goes last so that the deletion can be asked for again.
    ASSERT_NO_FATAL_FAILURE(rename_table(db, "vns", "vns_away"));
    auto failed = controller.request("DELETE", "/v1/nodes/n1");
    EXPECT_EQ(failed.status, 500);
    const json body = json::parse(failed.body);
    EXPECT_EQ(body.at("error"), "Failed to delete associated virtual networks");
    EXPECT_FALSE(body.at("details").get<std::string>().empty());
    EXPECT_EQ(failed.body.rfind(R"({"details":)", 0), 0u);
    EXPECT_EQ(count_rows(db, "durable_tasks", "n1"), 0u);
    EXPECT_EQ(count_rows(db, "ves", "n1"), 0u);
    // The rows are counted under the table's temporary name, since "vns" does not exist at this
    // moment.
    EXPECT_EQ(count_rows(db, "vns_away", "n1"), 1u);
    EXPECT_EQ(count_rows(db, "ve_templates", "n1"), 1u);
    EXPECT_EQ(count_rows(db, "nodes", "n1"), 1u);

    ASSERT_NO_FATAL_FAILURE(rename_table(db, "vns_away", "vns"));
    auto completed = controller.request("DELETE", "/v1/nodes/n1");
    ASSERT_EQ(completed.status, 200) << completed.body;
    const json records = completed.json().at("deleted_records");
    // Only what this second request removed is counted: the task and the VE went with the first
    // one and give 0, the network and the template give 1 each.
    EXPECT_EQ(records, json({{"ves_deleted", 0}, {"vns_deleted", 1}, {"tasks_deleted", 0},
                             {"ve_templates_deleted", 1}, {"ct_templates_deleted", 0}}));
    // The first attempt had already taken the node out of the running state before it failed. The
    // second one notes that and carries on with the stored rows, where stopping would leave them
    // behind for good.
    EXPECT_TRUE(controller.wait_for_log("Node n1 was not found in runtime state"));
    EXPECT_EQ(rows_of_node(db, "n1"), 0u);
}

TEST_P(NodeEndpoints, DeletionDuringAStreamOfEventsLeavesNoRows) {
    ControllerProcess controller(GetParam());
    ASSERT_TRUE(controller.start());
    auto& db = controller.database();
    auto node = start_node("n1");
    ASSERT_NO_FATAL_FAILURE(register_connected(controller, *node));
    std::atomic<bool> pushing{true};
    std::thread pusher([&] {
        // Each round uses new names, so each event means a new row and not an update of an old
        // one. A row written after its table was emptied would therefore stay visible.
        for (int i = 0; pushing; ++i) {
            node->push_event(ve_event("ve-" + std::to_string(i), false));
            node->push_event(vn_event("vn-" + std::to_string(i)));
            std::this_thread::sleep_for(1ms);
        }
    });
    // More than 20 networks show that the stream is being stored at full flow before the deletion
    // starts. The pushing goes on until the reply is there, so events keep coming during each
    // step.
    ASSERT_TRUE(eventually([&] { return count_rows(db, "vns", "n1") > 20; }));
    auto deleted = controller.request("DELETE", "/v1/nodes/n1");
    pushing = false;
    pusher.join();
    ASSERT_EQ(deleted.status, 200) << deleted.body;
    EXPECT_EQ(rows_of_node(db, "n1"), 0u);
    // An event taken before the deletion might still be written after the reply. The second count
    // after 2 s would find such a row.
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(rows_of_node(db, "n1"), 0u);
}

TEST_P(NodeEndpoints, DeletionEndsTheRunsOfTheNodesTasks) {
    WebhookSink sink;
    ControllerOptions options;
    options.extra_toml = notification_toml(sink);
    ControllerProcess controller(GetParam());
    ASSERT_TRUE(controller.start(options));
    auto& db = controller.database();
    auto node = start_node("n1");
    ASSERT_NO_FATAL_FAILURE(register_connected(controller, *node));

    // A VN creation waiting on the node: stored while the controller is down, resumed at its
    // start; the node never reports it finished.
    controller.stop();
    // Only builds the task's id, name and data in the test's own process. The run itself starts
    // when the controller finds the stored row at its next start.
    auto created = durable_tasks::task::create_new_task(
        std::make_unique<task::vn::CreateVnTask>("n1", dto::compute::CreateVn{"net", "BRIDGED", "", "", 0}));
    ASSERT_TRUE(created.has_value());
    const std::string task_id = created->id.to_string();
    namespace repo = db::repository::durable_task;
    ASSERT_TRUE(db::test::run_coroutine(repo::DurableTaskRepository::create_task(
        db, repo::PreparedTask{created->id, created->name, created->data}, "n1", "net", md::OperationType::create,
        md::ResourceType::vn)));
    ASSERT_TRUE(controller.start(options));
    // The call reaching the node proves that the task was resumed and is now waiting there.
    // Deleting earlier could meet a task that has no run yet.
    ASSERT_TRUE(eventually([&] {
        for (const auto& call : node->calls())
            if (call.method == "CreateVn") return true;
        return false;
    }));
    const std::size_t before = events(sink).size();

    auto deleted = controller.request("DELETE", "/v1/nodes/n1");
    ASSERT_EQ(deleted.status, 200) << deleted.body;
    EXPECT_EQ(deleted.json().at("deleted_records").at("tasks_deleted"), 1);
    EXPECT_EQ(rows_of_node(db, "n1"), 0u);
    std::vector<json> task_events;
    // The list is cleared in each round because events() reads again from the same index;
    // otherwise events would be counted twice. Filtering by kind and task id keeps out late events
    // of the restart and those of the network and the node.
    ASSERT_TRUE(eventually([&] {
        task_events.clear();
        for (const auto& e : events(sink, before))
            if (e.at("kind") == "quelm task" && e.at("object").at("id") == task_id) task_events.push_back(e);
        return task_events.size() >= 2;
    })) << summary(events(sink, before)) .size() << "\n" << controller.log();
    // The run has to end before its row is removed, so the FAILED update comes first and the
    // deletion second. The other order would tell a listener of a task that is already gone.
    ASSERT_EQ(task_events.size(), 2u);
    EXPECT_EQ(task_events[0].at("operation"), "updated");
    EXPECT_EQ(task_events[0].at("object").at("state"), "FAILED");
    EXPECT_EQ(task_events[1].at("operation"), "deleted");
    EXPECT_EQ(controller.log().find("did not stop in time"), std::string::npos);

    // Registered again, the node is a new one: the same VN creation is taken and completes.
    ASSERT_NO_FATAL_FAILURE(register_connected(controller, *node));
    // Switched on only now: had the node completed tasks by itself from the start, the first
    // creation would have finished before the deletion could end it.
    node->set_auto_complete(10ms, "created again");
    auto again = controller.post("/v1/nodes/n1/vns/create", json{{"name", "net"}, {"kind", "BRIDGED"}});
    ASSERT_EQ(again.status, 202) << again.body;
    const std::string again_id = again.json().at("task_id");
    EXPECT_NE(again_id, task_id);
    json record;
    ASSERT_TRUE(eventually([&] {
        record = controller.get("/v1/tasks/" + again_id).json();
        // A record without a status gives an empty string, which ends the wait at once; the check
        // below then fails and prints the record.
        return record.value("status", "") != "RUNNING";
    })) << record.dump();
    EXPECT_EQ(record.at("status"), "COMPLETED") << record.dump();
    EXPECT_EQ(record.at("message"), "created again");
    std::size_t creations = 0;
    for (const auto& call : node->calls()) creations += call.method == "CreateVn" ? 1 : 0;
    // One call belongs to the task that was ended and one to the new task. A third would mean that
    // the old creation was run again after the second registration.
    EXPECT_EQ(creations, 2u);
}

// With its PostgreSQL server gone, the controller answers node reads from the registry, the
// filters applied, and the task reads with their database errors.
TEST(NodeEndpointsOutage, ReadsFallBackToTheRegistry) {
    quelm_testing::TempDir dir;
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));  // the server runs as postgres
    const std::string pg = std::string(QUELM_SOURCE_DIR) + "/scripts/pg";
    auto server = quelm_testing::run_program(pg, {"start", (dir / "pg").string()}, {});
    // Machines without PostgreSQL skip the test instead of failing it. On success the first line
    // of the script's output is the URL of the server.
    if (server.exit_status != 0) GTEST_SKIP() << "no private PostgreSQL server: " << server.out << server.err;
    std::string url = server.out.substr(0, server.out.find('\n'));
    // Stops the server on each way out, a failed ASSERT included. It is declared after the
    // directory and before the controller, so on leaving, the controller goes first, then the
    // server, then the files the server runs on.
    struct Stop {
        std::string pg, dir;
        ~Stop() { quelm_testing::run_program(pg, {"stop", dir}, {}); }
    } stop{pg, (dir / "pg").string()};
    // The server again, as it was, so that the test database can be dropped at the end.
    auto restart = [&] {
        // Takes the text between the last colon and the last slash: a URL ending in ":5433/db"
        // gives "5433". The port must be the same one, because the controller keeps using the URL
        // it was given.
        const std::string port = url.substr(url.rfind(':') + 1, url.rfind('/') - url.rfind(':') - 1);
        std::vector<std::string> args = {"/usr/lib/postgresql/15/bin/pg_ctl", "-D", (dir / "pg" / "data").string(),
                                         "-l", (dir / "pg" / "server.log").string(), "-w", "-o",
                                         "-c listen_addresses=127.0.0.1 -p " + port + " -c unix_socket_directories=" +
                                             (dir / "pg").string() + " -c fsync=off",
                                         "start"};
        // pg_ctl refuses to run as root, so root goes through runuser, whose arguments come before
        // the whole command. For other users the first element is the program itself and is left
        // out of the arguments.
        if (::geteuid() == 0) args.insert(args.begin(), {"-u", "postgres", "--"});
        auto started = quelm_testing::run_program(::geteuid() == 0 ? "/usr/sbin/runuser" : args.front(),
                                                  ::geteuid() == 0 ? args : std::vector<std::string>(args.begin() + 1, args.end()), {});
        EXPECT_EQ(started.exit_status, 0) << started.out << started.err;
    };

    // The controller's database is made on the private server.
    const char* shared = std::getenv("QUELM_TEST_PG_URL");
    // The value is copied before setenv is called, because that call may invalidate the text
    // getenv pointed to. Afterwards `shared` only tells whether the variable was set at all.
    const std::string restore = shared ? shared : "";
    ::setenv("QUELM_TEST_PG_URL", url.c_str(), 1);
    // The variable matters only while the controller object is constructed. It is put back right
    // after, so tests that run later in this process use the usual server again.
    ControllerProcess controller(db::Backend::Postgres);
    if (shared) ::setenv("QUELM_TEST_PG_URL", restore.c_str(), 1);
    else ::unsetenv("QUELM_TEST_PG_URL");
    ASSERT_TRUE(controller.start());
    auto node = start_node("n1");
    auto created = controller.request("POST", "/v1/nodes", registration("n1", "one", node_url(*node)));
    ASSERT_EQ(created.status, 201) << created.body;
    ASSERT_TRUE(eventually([&] {
        return controller.request("GET", "/v1/nodes/n1").json().at("connection_state") == "CONNECTED";
    }));
    // Disabled, so it stays DISCONNECTED next to the connected n1. That gives the filters below
    // two different states to tell apart.
    auto off = controller.request(
        "POST", "/v1/nodes", json{{"id", "n2"}, {"name", "two"}, {"url", "http://127.0.0.1:1"}, {"enabled", false}}.dump());
    ASSERT_EQ(off.status, 201) << off.body;

    quelm_testing::run_program(pg, {"stop", (dir / "pg").string()}, {});
    auto all = controller.request("GET", "/v1/nodes");
    ASSERT_EQ(all.status, 200) << all.body;
    EXPECT_EQ(all.json().at("total_count"), 2);
    EXPECT_EQ(all.json().at("connected_count"), 1);
    // The reply looks the same as one from the database, so the log line is what proves that the
    // query failed and the registry answered.
    EXPECT_TRUE(controller.wait_for_log("Failed to fetch nodes from database: "));
    struct Case {
        std::string query;
        std::vector<std::string> ids;
    };
    // The registry has to apply the same filters as the database would: "two" contains a w and
    // "one" does not, and of the two names in the third query only n1 is connected.
    for (const Case& c : std::vector<Case>{{"name=one", {"n1"}},
                                           {"name=contains:w", {"n2"}},
                                           {"name=in:one,two&connection_state=CONNECTED", {"n1"}},
                                           {"connection_state=in:DISCONNECTED,ERROR", {"n2"}}}) {
        SCOPED_TRACE(c.query);
        auto answer = controller.request("GET", "/v1/nodes?" + c.query);
        ASSERT_EQ(answer.status, 200);
        const json body = answer.json();
        std::vector<std::string> ids;
        for (const auto& n : body.at("nodes")) ids.push_back(n.at("id"));
        EXPECT_EQ(ids, c.ids);
        EXPECT_EQ(body.at("total_count"), c.ids.size());
    }
    const json status = controller.request("GET", "/v1/status").json();
    EXPECT_EQ(status.at("nodes_managed"), 2);
    EXPECT_EQ(status.at("nodes_connected"), 1);
    auto live = controller.request("GET", "/v1/nodes/n1");
    EXPECT_EQ(live.status, 200);
    EXPECT_EQ(live.json().at("connection_state"), "CONNECTED");
    EXPECT_TRUE(controller.wait_for_log("Failed to fetch node n1 from database: "));
    // A node that the registry does not know either is reported as not found, and the database
    // error is not passed on.
    EXPECT_EQ(controller.request("GET", "/v1/nodes/zz").status, 404);

    auto tasks = controller.request("GET", "/v1/tasks");
    EXPECT_EQ(tasks.status, 500);
    EXPECT_EQ(tasks.json().at("error"), "Database error");
    EXPECT_EQ(tasks.body.rfind(R"({"details":)", 0), 0u);
    EXPECT_TRUE(controller.wait_for_log("Failed to fetch tasks: "));
    const std::string some = "0b9f1e2a-0000-4000-8000-00000000abcd";
    auto task = controller.request("GET", "/v1/tasks/" + some);
    // Tasks have no copy in memory to fall back on, so even an unknown id gives 500 and not 404:
    // the controller cannot tell whether the task exists. Unlike the list, this answer has no
    // details and names the task instead.
    EXPECT_EQ(task.status, 500);
    EXPECT_EQ(task.body, R"({"error":"Database error","task_id":")" + some + R"("})");
    restart();
}

// Creates the NodeEndpoints tests for each backend that backends() returns. The outage test is a
// plain TEST outside this list, as it needs a PostgreSQL server of its own.
INSTANTIATE_TEST_SUITE_P(Backends, NodeEndpoints, ::testing::ValuesIn(db::test::backends()), db::test::backend_name);

}  // namespace
}  // namespace quelm_controller::api::test
