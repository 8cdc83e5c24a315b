// Durable tasks on PostgreSQL: throughput from the launcher to COMPLETED, and memory per
// waiting task.
//
//   QUELM_TEST_PG_URL=postgres://... bench_durable_tasks [throughput] [memory]
//
// throughput: two-step tasks started through AppState::create_and_execute_task on 64
//   resources (each resource takes its next task once the last one completed), timed from the
//   first start to the last COMPLETED. The reference, in the same run and database, is pgbench
//   running the statements of one task per transaction (busy SELECT, INSERT, the task read,
//   2 x (step SELECT + step transaction), completion SELECT + UPDATE), one client per pool
//   connection.
// memory: resident memory per task over 10,000 tasks that wait on sub-tasks that never
//   complete.
#include "app/state.hpp"
#include "db/event.hpp"
#include "db/repository/durable_task_storage.hpp"
#include "migrator.hpp"
#include "measure.hpp"
#include "completions.hpp"
#include "pg_database.hpp"
#include "pgbench.hpp"

#include <durable_tasks/context.hpp>
#include <durable_tasks/registry.hpp>

#include <quelm/testing/durable_tasks.hpp>
#include <quelm/testing/runtime.hpp>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>

using namespace quelm_controller;

namespace {

// 64 resources with 40 tasks each make 2560 tasks for the throughput part. The pgbench script
// repeats the 64 as a literal in random(1, 64), so the two must change together.
constexpr int kResources = 64;
constexpr int kTasksPerResource = 40;
// Used both as the size of the launcher's pool and as the client count given to pgbench, which
// keeps the two rates comparable.
constexpr std::uint32_t kPoolConnections = 16;
constexpr int kWaitingTasks = 10000;

[[noreturn]] void die(const std::string& what) { quelm_bench::die("bench_durable_tasks", what); }

// A sub-task that nobody ever completes, and the task that waits for it.
struct NeverDone final : durable_tasks::delegated_task::DelegatedTask {
    static constexpr std::string_view kRegisteredName = "NeverDone_2b3c4d5e-6f70-4182-93a4-b5c6d7e8f901";
    std::string node;
    tl::expected<void, durable_tasks::Error> write_value(nlohmann::json& out) const override {
        out["node"] = node;
        return {};
    }
    // Reports InProgress on every check, whatever the id, so polling cannot end the wait of the
    // parent task.
    boost::asio::awaitable<tl::expected<durable_tasks::delegated_task::DelegatedTaskCheck, durable_tasks::Error>>
    check_task_status(durable_tasks::delegated_task::Uuid, const durable_tasks::engine::DurableExecutionEngine&) override {
        co_return durable_tasks::delegated_task::DelegatedTaskCheck{
            durable_tasks::delegated_task::DelegatedTaskCheck::InProgress{}};
    }
    std::string_view registered_name() const override { return kRegisteredName; }
};

// Creates a NeverDone sub-task, marks it started and then suspends on its future. That suspended
// state is what the memory part measures, so whatever run() keeps alive across the last co_await
// counts towards the figure.
struct WaitingTask final : durable_tasks::task::DurableTask {
    static constexpr std::string_view kRegisteredName = "WaitingTask_3c4d5e6f-7081-4293-a4b5-c6d7e8f90a1b";
    std::string node;
    tl::expected<void, durable_tasks::Error> write_value(nlohmann::json& out) const override {
        out["node"] = node;
        return {};
    }
    std::string_view registered_name() const override { return kRegisteredName; }
    boost::asio::awaitable<durable_tasks::task::TaskResult> run(durable_tasks::context::TaskContext& ctx) override {
        using durable_tasks::task::TaskError;
        NeverDone sub;
        sub.node = node;
        auto made = co_await ctx.create_delegated(std::move(sub));
        if (!made) co_return tl::unexpected(TaskError::internal(made.error().message()));
        // Stands in for the work that would start the sub-task: it contacts nothing and succeeds
        // at once, so the task goes straight on to its wait.
        auto send = []() -> boost::asio::awaitable<tl::expected<durable_tasks::context::Unit, TaskError>> {
            co_return durable_tasks::context::Unit{};
        };
        // The id is read from the future first, because start_delegated needs it to tie the start
        // to the sub-task created above.
        const auto id = made->future.id();
        auto sent = co_await ctx.start_delegated<durable_tasks::context::Unit>(id, send);
        if (!sent) co_return tl::unexpected(TaskError::from(sent.error()));
        // Where the task stays for the rest of the benchmark; the lines after it serve the error
        // and result paths that the types require.
        auto outcome = co_await made->future.wait();
        if (!outcome) co_return tl::unexpected(TaskError::from(outcome.error()));
        co_return std::move(*outcome);
    }
};

// Describes a type whose one field is `node`, under the same key that write_value writes. The
// static is per T, so each task type gets its own record, built on the first call and then shared
// by reference.
template <class T>
const quelm_common::serde::Record<T>& node_record(const char* name) {
    static const quelm_common::serde::Record<T> r(name, {quelm_common::serde::field<&T::node>("node")});
    return r;
}
const auto& serde_record(quelm_common::serde::tag<NeverDone>) { return node_record<NeverDone>("NeverDone"); }
const auto& serde_record(quelm_common::serde::tag<WaitingTask>) { return node_record<WaitingTask>("WaitingTask"); }

db::Database open(const std::string& url) { return quelm_bench::open_migrated("bench_durable_tasks", url, kPoolConnections); }

// Builds a fresh engine whose storage and extension both use the given database, together with a
// default configuration and a new node list. Each part calls it once, so no engine state passes
// from one part to the other.
app::AppState make_state(const db::Database& db) {
    auto engine = durable_tasks::engine::DurableExecutionEngine::builder(
                      std::make_shared<db::repository::durable_task::DbPersistentStorage>(db))
                      .with_extension(db)
                      .build();
    return app::AppState{config::AppConfig{}, db, app::node::make_nodes_list(), engine};
}

// Runs one client per resource, each on its own thread, while a further thread dispatches the
// change events that release them. The result is total tasks over elapsed seconds: 2560 tasks in 2
// s give 1280 tasks/s.
double launcher_tasks_per_second(const db::Database& db) {
    quelm_testing::Runtime runtime;
    const app::AppState state = make_state(db);
    quelm_bench::Completions completions;
    constexpr int total = kResources * kTasksPerResource;
    auto dispatched = std::async(std::launch::async, [&] {
        runtime.run(completions.dispatch(db::event::subscribe_to_db_events(), total));
    });
    while (db::event::subscriber_count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    // A coroutine made from this lambda reads its captures through the lambda object, so `client`
    // has to outlive every run; it does, since the futures are collected before the function
    // returns.
    auto client = [&](int resource) -> boost::asio::awaitable<void> {
        const std::string resource_id = "bench-" + std::to_string(resource);
        for (int i = 0; i < kTasksPerResource; ++i) {
            std::unique_ptr<durable_tasks::task::DurableTask> task =
                std::make_unique<quelm_testing::CountingTask>(resource_id, 1);
            std::optional<std::string> resource = resource_id;
            std::optional<std::string> node = "n1";
            std::string name = "bench start";
            auto started = co_await state.create_and_execute_task(resource, node, std::move(task), name,
                                                                  db::model::durable_task::ResourceType::ve,
                                                                  db::model::durable_task::OperationType::start);
            if (!started) die("start refused: " + started.error().body.dump());
            const std::string id = started->instance_uuid.to_string();
            // The task may already be done by now, which Completions allows for. Waiting here
            // keeps one unfinished task per resource, so the next start does not meet its
            // predecessor still running.
            co_await completions.wait(id);
        }
    };
    // Started after the subscription is in place, so setup is left out, while the launch of the
    // client threads is included.
    const auto begin = std::chrono::steady_clock::now();
    std::vector<std::future<void>> clients;
    // `r` is captured by value because the loop changes it while the threads are starting.
    for (int r = 0; r < kResources; ++r)
        clients.push_back(std::async(std::launch::async, [&, r] { runtime.run(client(r)); }));
    for (auto& c : clients) c.get();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    // Joined after the clock is read. By then each client has had its completions, so the
    // dispatcher has counted all of them and returns.
    dispatched.get();
    return total / seconds;
}

// The same statements per task as the launcher and the engine run, in one pgbench transaction.
constexpr const char* kPgbenchScript = R"(\set r random(1, 64)
SELECT instance_uuid FROM durable_tasks WHERE resource_id = 'pgbench-' || :r AND status IN ('RUNNING', 'PENDING') AND node_id = 'n1' LIMIT 1;
INSERT INTO durable_tasks (instance_uuid, task_name, task_data, status, node_id, resource_id, operation_type, resource_type, created_at, updated_at) VALUES (gen_random_uuid(), 'CountingTask', '{"type":"CountingTask","value":{"factor":1,"label":"x"}}', 'RUNNING', 'n1', 'pgbench-' || :r, 'start', 've', now(), now()) RETURNING instance_uuid AS id \gset
SELECT instance_uuid, task_name, task_data, CAST(status AS TEXT) AS status, result, node_id, resource_id, CAST(operation_type AS TEXT) AS operation_type, CAST(resource_type AS TEXT) AS resource_type, created_at, updated_at, completed_at, message FROM durable_tasks WHERE instance_uuid = CAST(:id AS uuid) LIMIT 1;
SELECT result FROM durable_task_steps WHERE parent_instance_uuid = CAST(:id AS uuid) AND step_index = 0;
BEGIN;
INSERT INTO durable_task_steps (parent_instance_uuid, step_index, result) VALUES (CAST(:id AS uuid), 0, '{"Ok":1}');
COMMIT;
SELECT result FROM durable_task_steps WHERE parent_instance_uuid = CAST(:id AS uuid) AND step_index = 1;
BEGIN;
INSERT INTO durable_task_steps (parent_instance_uuid, step_index, result) VALUES (CAST(:id AS uuid), 1, '{"Ok":2}');
COMMIT;
SELECT instance_uuid, task_name, task_data, CAST(status AS TEXT) AS status, result, node_id, resource_id, CAST(operation_type AS TEXT) AS operation_type, CAST(resource_type AS TEXT) AS resource_type, created_at, updated_at, completed_at, message FROM durable_tasks WHERE instance_uuid = CAST(:id AS uuid) LIMIT 1;
UPDATE durable_tasks SET status = 'COMPLETED', result = '{"Ok":{"sum":3}}', completed_at = now(), updated_at = now() WHERE instance_uuid = CAST(:id AS uuid);
)";

// Passes the same connection count and the same 2560 tasks as the launcher run; one pass of the
// script stands for one task. Its rows use the prefix 'pgbench-', so its busy SELECT does not
// match the launcher's 'bench-' rows in the same database.
double pgbench_tasks_per_second(const std::string& url) {
    return quelm_bench::pgbench_tps("bench_durable_tasks", url, kPgbenchScript, kPoolConnections, kResources * kTasksPerResource);
}

using quelm_bench::resident_kib;

// Takes the growth in resident memory between two points at which all started tasks are known to
// be waiting, and divides it by kWaitingTasks. A growth of 100,000 KiB over 10,000 tasks would
// print 10.00 KiB per task.
void memory_per_waiting_task(const db::Database& db) {
    quelm_testing::Runtime runtime;
    const app::AppState state = make_state(db);
    auto start_one = [&](int i) -> boost::asio::awaitable<void> {
        auto waiting = std::make_unique<WaitingTask>();
        waiting->node = "n1";
        std::unique_ptr<durable_tasks::task::DurableTask> task = std::move(waiting);
        std::optional<std::string> resource = "wait-" + std::to_string(i);
        std::optional<std::string> node = "n1";
        std::string name = "bench wait";
        auto started = co_await state.create_and_execute_task(resource, node, std::move(task), name,
                                                              db::model::durable_task::ResourceType::ve,
                                                              db::model::durable_task::OperationType::start);
        if (!started) die("start refused: " + started.error().body.dump());
    };
    // Warm-up: the pool's connections, the statements and the allocator's first arenas.
    for (int i = 0; i < 200; ++i) runtime.run(start_one(-1 - i));
    while (state.engine.waiter().size() < 200) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::size_t before = resident_kib();

    std::vector<std::future<void>> starters;
    constexpr int kStarters = 16;
    for (int s = 0; s < kStarters; ++s)
        starters.push_back(std::async(std::launch::async, [&, s] {
            // The starters split the range by stride: starter 3 takes 3, 19, 35 and so on. With 16
            // starters each gets 625 tasks, and no number is used twice.
            for (int i = s; i < kWaitingTasks; i += kStarters) runtime.run(start_one(i));
        }));
    for (auto& s : starters) s.get();
    // The 200 warm-up tasks are still waiting, so the waiter must reach 10,200. They are already
    // part of `before` and therefore drop out of the difference.
    while (state.engine.waiter().size() < static_cast<std::size_t>(kWaitingTasks + 200))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::size_t after = resident_kib();
    std::printf("memory      %d waiting tasks: RSS %zu KiB -> %zu KiB, %.2f KiB per task (target <= 20 KB)\n",
                kWaitingTasks, before, after, static_cast<double>(after - before) / kWaitingTasks);
    // Puts the figure out before the engine and the runtime are destroyed with the waits still
    // pending.
    std::fflush(stdout);
    // The waits never end: the runtime stops with them still suspended.
}

}  // namespace

int main(int argc, char** argv) {
    // All task types are registered before either part builds an engine, so their names are known
    // by the time the first task is started.
    quelm_testing::register_counting_task();
    durable_tasks::registry::register_durable<WaitingTask>();
    durable_tasks::registry::register_delegated<NeverDone>();

    auto wanted = [&](std::string_view part) { return quelm_bench::wanted(argc, argv, part); };
    const char* pg = std::getenv("QUELM_TEST_PG_URL");
    // Both parts need the server, so an unset or empty variable ends the run here with an error.
    if (!pg || !*pg) die("QUELM_TEST_PG_URL must name a PostgreSQL server");

    if (wanted("throughput")) {
        // Each part has its own scratch database, so the rows of one do not weigh on the other.
        // `scratch` is declared before `db` and so outlives this handle: locals are destroyed in
        // reverse order.
        quelm_bench::ScratchDatabase scratch(pg, "quelm_bench_tasks");
        const db::Database db = open(scratch.url());
        const double launcher = launcher_tasks_per_second(db);
        // Runs after the launcher, in the same database, so the tables already hold the launcher's
        // rows. The ratio printed below is launcher over reference: 1000 against 2000 tasks/s
        // gives 0.50, just on the target.
        const double reference = pgbench_tasks_per_second(scratch.url());
        std::printf("throughput  %d tasks on %d resources, pool of %u: %.0f tasks/s; pgbench with the same statements "
                    "%.0f tasks/s; ratio %.2f (target >= 0.5)\n",
                    kResources * kTasksPerResource, kResources, kPoolConnections, launcher, reference,
                    launcher / reference);
        std::fflush(stdout);
    }
    if (wanted("memory")) {
        quelm_bench::ScratchDatabase scratch(pg, "quelm_bench_waits");
        const db::Database db = open(scratch.url());
        memory_per_waiting_task(db);
    }
    return 0;
}
