// Node state events from one node to stored rows, and the memory a connected node costs.
//
//   scripts/pg start /tmp/pg-bench   (prints the server URL)
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUELM_BENCH=ON
//   cmake --build build/bench --target bench_node_state_events quelm-fake-node
//   build/bench/bench/bench_node_state_events postgres://...
//
// events: N VE state updates over 1,000 VEs pushed by the fake node agent (its own process)
//   on one stream, timed from the first push to the last StateUpdated change event received.
//   The reference, in the same run and database, is single-connection pgbench running the
//   lookup and the UPDATE by primary key of one event; a second one runs the single UPDATE by
//   (node, uuid) that the repository sends; a third loop sends the repository's update alone
//   through the database layer (its floor). Rounds alternate; the best of each counts.
// memory: resident memory per connected node, 200 node managers against none.
#include "app/node/node_manager.hpp"
#include "app/node/node_service.hpp"
#include "db/event.hpp"
#include "db/repository/node.hpp"
#include "db/repository/ve.hpp"
#include "dto/compute/update.hpp"
#include "migrator.hpp"
#include "measure.hpp"
#include "pg_database.hpp"

#include <quelm/common/proto/compute.hpp>
#include <quelm/testing/fake_node.hpp>
#include <quelm/testing/fake_node_process.hpp>
#include <quelm/testing/runtime.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace {

using namespace quelm_controller;
namespace fake = quelm_testing::fake_node;
namespace proto = quelm_common::proto;

constexpr int kVes = 1000;
constexpr int kEvents = 20000;
constexpr int kNodes = 200;
constexpr int kRounds = 3;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "bench_node_state_events: %s\n", what.c_str());
    std::exit(1);
}

std::string ve_uuid(int i) { return "bench-ve-" + std::to_string(i); }

void store_node(quelm_testing::Runtime& runtime, const db::Database& db, const std::string& id, int port) {
    config::NodeConfig node{id, id, "http://127.0.0.1:" + std::to_string(port), true, {}, {}, {}};
    if (!runtime.run(db::repository::node::NodeRepository::create_or_update(db, node))) die("cannot store the node");
}

std::shared_ptr<app::node::NodeManager> connect(quelm_testing::Runtime& runtime, const db::Database& db,
                                                const std::string& id, int port) {
    auto node = app::node::NodeService::node_config(id, id, "http://127.0.0.1:" + std::to_string(port), true, {});
    auto manager = std::make_shared<app::node::NodeManager>(node, db, nullptr);
    manager->connect_grpc(runtime.context().get_executor());
    return manager;
}

bool wait_connected(const std::vector<std::shared_ptr<app::node::NodeManager>>& managers) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (const auto& m : managers) {
        while (m->get_status().connection_state.kind() != app::node::NodeConnectionState::Kind::CONNECTED) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    return true;
}

// Stores the node and its VEs and connects the node's manager.
std::shared_ptr<app::node::NodeManager> connect_events_node(quelm_testing::Runtime& runtime, const db::Database& db,
                                                            fake::FakeNode& node) {
    store_node(runtime, db, "n1", node.port());
    for (int i = 0; i < kVes; ++i) {
        proto::Ve ve;
        ve.set_uuid(ve_uuid(i));
        ve.set_name(ve_uuid(i));
        auto update = dto::compute::VeUpdate::from(ve);
        update.node_id = "n1";
        if (!runtime.run(db::repository::ve::VeRepository::create_or_update(db, "n1", update))) die("cannot store a VE");
    }
    auto manager = connect(runtime, db, "n1", node.port());
    if (!wait_connected({manager})) die("the node did not connect");
    return manager;
}

double events_per_second(quelm_testing::Runtime& runtime, fake::FakeNode& node) {
    auto events = db::event::subscribe_to_db_events();
    auto push = [&](int from, int to) {
        proto::StateEvent event;
        event.set_event_type("ve_state_updated");
        for (int i = from; i < to; ++i) {
            event.mutable_ve_state_update()->set_uuid(ve_uuid(i % kVes));
            event.mutable_ve_state_update()->set_state(static_cast<proto::VeState>(i % 20));
            if (node.push_event(event) != 1) die("cannot push an event");
        }
    };
    const auto start = std::chrono::steady_clock::now();
    std::thread pusher([&] { push(0, kEvents); });
    // The events are awaited, not polled: a spinning reader would take a core from the work measured.
    auto count = [&events]() -> boost::asio::awaitable<void> {
        for (int received = 0; received < kEvents;) {
            auto got = co_await events.recv();
            if (std::holds_alternative<db::event::Lagged>(got)) die("the event channel lagged");
            if (auto* e = std::get_if<db::event::Event>(&got); e && e->operation == db::event::Operation::StateUpdated)
                ++received;
        }
    };
    runtime.run(count);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    pusher.join();
    return kEvents / seconds;
}

// The floor that the database layer sets: the repository's state update of each event, one
// after the other from one coroutine, without the node, the stream or the event processing.
double repository_per_second(quelm_testing::Runtime& runtime, const db::Database& db) {
    auto updates = [&db]() -> boost::asio::awaitable<void> {
        for (int i = 0; i < kEvents; ++i) {
            auto update = db::repository::ve::VeRepository::update_state(db, "n1", ve_uuid(i % kVes),
                                                                         std::string(proto::ve_state_text(i % 20)));
            if (!co_await std::move(update)) die("the state update failed");
        }
    };
    const auto start = std::chrono::steady_clock::now();
    runtime.run(updates);
    return kEvents / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double pgbench_per_second(const std::string& url, const std::string& statements) {
    const std::string script = "\\set r random(0, " + std::to_string(kVes - 1) + ")\n" + statements;
    std::string failure;
    auto tps = quelm_bench::pgbench_tps("-n -M prepared -c 1 -t " + std::to_string(kEvents), script, url, failure);
    if (!tps) die(failure);
    return *tps;
}

// The lookup and the UPDATE by primary key of one event.
const std::string kLookupAndUpdate =
    "SELECT * FROM ves WHERE uuid = 'bench-ve-' || :r AND node_id = 'n1' LIMIT 1 \\gset\n"
    "UPDATE ves SET state = 'RUNNING', updated_at = now() WHERE id = :id RETURNING *;\n";
// The one UPDATE by the unique key that the repository sends.
const std::string kKeyedUpdate =
    "UPDATE ves SET state = 'RUNNING', updated_at = now() WHERE uuid = 'bench-ve-' || :r AND node_id = 'n1';\n";

using quelm_bench::resident_kib;

double kib_per_node(quelm_testing::Runtime& runtime, const db::Database& db, fake::Process& node) {
    for (int i = 0; i < kNodes; ++i) store_node(runtime, db, "m" + std::to_string(i), node.grpc_port());
    // Warm-up: one connected node brings gRPC's threads and caches in.
    std::vector<std::shared_ptr<app::node::NodeManager>> warm{connect(runtime, db, "m0", node.grpc_port())};
    if (!wait_connected(warm)) die("the warm-up node did not connect");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::size_t before = resident_kib();
    std::vector<std::shared_ptr<app::node::NodeManager>> managers;
    for (int i = 1; i <= kNodes; ++i) managers.push_back(connect(runtime, db, "m" + std::to_string(i % kNodes), node.grpc_port()));
    if (!wait_connected(managers)) die("not every node connected");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::size_t after = resident_kib();
    return static_cast<double>(after - before) / kNodes;
}

}  // namespace

int main(int argc, char** argv) {
    const char* server = argc > 1 ? argv[1] : std::getenv("QUELM_TEST_PG_URL");
    if (!server) die("give a PostgreSQL server URL (argument or QUELM_TEST_PG_URL)");
    quelm_bench::ScratchDatabase scratch(server, "quelm_bench_node_events");
    auto db = db::make_database(scratch.url(), db::PoolSettings{.max_connections = 4, .min_connections = 1});
    if (!db) die(db.error().display());
    auto migrated = db->run_blocking([](db::Connection& c) { return migration::Migrator::up(c); });
    if (!migrated) die(migrated.error().display());

    quelm_testing::Runtime runtime;
    {
        fake::Options options;
        options.node_id = "n1";
        auto events_node = fake::FakeNode::start(options);
        if (!events_node) die(events_node.error());
        auto manager = connect_events_node(runtime, *db, **events_node);
        // Rounds alternate with the references, so that a change of the machine's load shows
        // in both; the best round of each counts.
        double ours = 0, reference = 0, keyed = 0, layer = 0;
        for (int round = 1; round <= kRounds; ++round) {
            const double o = events_per_second(runtime, **events_node);
            const double r = pgbench_per_second(scratch.url(), kLookupAndUpdate);
            const double k = pgbench_per_second(scratch.url(), kKeyedUpdate);
            const double l = repository_per_second(runtime, *db);
            std::printf("round %d: ours %.0f/s, pgbench lookup and UPDATE %.0f/s, pgbench keyed UPDATE %.0f/s, "
                        "repository update alone %.0f/s\n",
                        round, o, r, k, l);
            std::fflush(stdout);
            ours = std::max(ours, o);
            reference = std::max(reference, r);
            keyed = std::max(keyed, k);
            layer = std::max(layer, l);
        }
        std::printf("VE state events: %.0f per second stored and published; pgbench -c 1 -M prepared, same lookup and "
                    "UPDATE: %.0f per second; ratio %.2f (target >= 0.5); against the one keyed UPDATE (%.0f per "
                    "second): %.2f\n",
                    ours, reference, ours / reference, keyed, ours / keyed);
        std::printf("The repository's update alone, through the database layer: %.0f per second (%.2f of the keyed "
                    "UPDATE); the events reach %.2f of it\n",
                    layer, layer / keyed, ours / layer);
        std::fflush(stdout);
    }
    // The node agent of the memory figure runs in a process of its own.
    fake::Process node({"--node-id", "m"});
    const double per_node = kib_per_node(runtime, *db, node);
    std::printf("Resident memory per connected node: %.1f KiB (%d nodes against none; target <= 100 KB)\n", per_node,
                kNodes);
    return 0;
}
