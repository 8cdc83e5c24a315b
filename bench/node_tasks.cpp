// VE start tasks on PostgreSQL against an in-process fake node that reports every task done
// at once on its event stream.
//
//   QUELM_TEST_PG_URL=postgres://... bench_node_tasks [throughput] [startup]
//
// throughput: StartVe tasks started through AppState::create_and_execute_task on 64 VEs (each
//   VE takes its next task once the last one completed), timed from the first start to the
//   last COMPLETED. The reference, in the same run and database, is pgbench running the
//   statements of one such task per transaction, in the controller's order and transactions
//   (see task_script); beside it, the same with the step write as the five round trips of a
//   transaction of its statements.
// startup: the built controller (QUELM_CONTROLLER, default build/release/controller/
//   quelm-controller) started over 10,000 RUNNING StartVe tasks whose requests are recorded
//   as sent; the time from its start to "Management service listening".
#include "app/node/node_manager.hpp"
#include "app/node/node_service.hpp"
#include "app/state.hpp"
#include "db/event.hpp"
#include "db/repository/durable_task.hpp"
#include "db/repository/durable_task_storage.hpp"
#include "db/repository/node.hpp"
#include "migrator.hpp"
#include "completions.hpp"
#include "pg_database.hpp"
#include "pgbench.hpp"
#include "task/registry.hpp"
#include "task/ve.hpp"

#include <quelm/testing/fake_node.hpp>
#include <quelm/testing/runtime.hpp>
#include <quelm/testing/support.hpp>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

using namespace quelm_controller;
using namespace std::chrono_literals;

namespace {

// The pgbench script draws its resource ids with a literal random(1, 64), so a change here must be
// made there too, or the two sides no longer spread over equally many VEs.
constexpr int kVes = 64;
constexpr int kTasksPerVe = 30;
// Sizes the pool that open() creates and both limits of the started controller's pool, and is also
// handed to pgbench_tps, so that both sides of the comparison change together.
constexpr std::uint32_t kPoolConnections = 16;
constexpr int kStoredTasks = 10000;

[[noreturn]] void die(const std::string& what) { quelm_bench::die("bench_node_tasks", what); }

db::Database open(const std::string& url) { return quelm_bench::open_migrated("bench_node_tasks", url, kPoolConnections); }

// Builds the controller side in this process, an engine, the node list and one connected manager,
// then lets 64 clients start tasks while one dispatcher consumes the database events that tell
// them when a task is done. Setup is finished before the clock starts, and the dispatcher is
// joined after it stops.
double launcher_tasks_per_second(const db::Database& db) {
    auto node = quelm_testing::fake_node::FakeNode::start({});
    if (!node) die(node.error());
    (*node)->set_auto_complete(0ms, "started");

    // One runtime serves everything here: the manager connects on its executor, and the dispatcher
    // and the client threads all call run() on it at the same time.
    quelm_testing::Runtime runtime;
    auto nodes = app::node::make_nodes_list();
    auto engine = std::make_shared<durable_tasks::engine::DurableExecutionEngine>(
        durable_tasks::engine::DurableExecutionEngine::builder(
            std::make_shared<db::repository::durable_task::DbPersistentStorage>(db))
            .with_extension(db)
            .with_extension(nodes)
            .build());
    const app::AppState state{config::AppConfig{}, db, nodes, *engine};
    auto config = app::node::NodeService::node_config("n1", "n1", "http://127.0.0.1:" + std::to_string((*node)->port()),
                                                      true, {});
    if (!runtime.run(db::repository::node::NodeRepository::create_or_update(db, config))) die("node row");
    auto manager = std::make_shared<app::node::NodeManager>(config, db, engine);
    nodes.insert(manager);
    manager->connect_grpc(runtime.context().get_executor());
    // Two separate conditions must hold before the first start: the fake node has a subscriber to
    // its event stream, and the manager has a channel to send requests through. A task started
    // earlier could fail or miss its report, and connection time would enter the figure.
    if (!(*node)->wait_for_subscribers(1, 10s)) die("the controller side did not subscribe");
    while (!manager->get_channel()) std::this_thread::sleep_for(5ms);

    quelm_bench::Completions completions;
    constexpr int total = kVes * kTasksPerVe;
    // runtime.run blocks until the dispatcher has seen all the completions, so it gets its own
    // thread. The subscription is made inside that thread too, which is why the loop below waits
    // for the subscriber count to leave zero: a completion published before the subscription would
    // be missed, and the client waiting for it could hang.
    auto dispatched = std::async(std::launch::async, [&] {
        runtime.run(completions.dispatch(db::event::subscribe_to_db_events(), total));
    });
    while (db::event::subscriber_count() == 0) std::this_thread::sleep_for(1ms);

    // One VE's client runs its tasks strictly in turn. The launcher refuses a VE that still has an
    // active task, so the next start must wait for the completion of the instance just created. At
    // most one task per VE is in flight, thus at most 64 overall.
    auto client = [&](int ve) -> boost::asio::awaitable<void> {
        const std::string uuid = "ve-" + std::to_string(ve);
        for (int i = 0; i < kTasksPerVe; ++i) {
            auto task = std::make_unique<task::ve::StartVeTask>("n1", dto::compute::StartVe{uuid});
            auto started = co_await state.create_and_execute_task(uuid, "n1", std::move(task), "VE start",
                                                                  db::model::durable_task::ResourceType::ve,
                                                                  db::model::durable_task::OperationType::start);
            if (!started) die("start refused: " + started.error().body.dump());
            co_await completions.wait(started->instance_uuid.to_string());
        }
    };
    // The clock covers the creation of the client threads and runs until the slowest client has
    // its last completion.
    const auto begin = std::chrono::steady_clock::now();
    std::vector<std::future<void>> clients;
    // Each client blocks a thread of its own in run(). The loop variable is captured by value
    // because it changes while threads are starting; `client` is captured by reference, which
    // holds since the get() calls below finish before it goes out of scope.
    for (int v = 0; v < kVes; ++v) clients.push_back(std::async(std::launch::async, [&, v] { runtime.run(client(v)); }));
    for (auto& c : clients) c.get();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    // Joins the dispatcher outside the measured time, while the completions object it uses is
    // still alive; get() also rethrows an exception from its thread.
    dispatched.get();
    // The engine was built with this list, and the manager in the list was given the engine.
    // Emptying it takes the manager out before the locals are destroyed.
    nodes.clear();
    // The division is in floating point because `seconds` is a double: 64 * 30 = 1920 tasks in 2.4
    // s give 800 tasks/s.
    return total / seconds;
}

// One such task's statements in the controller's order and transactions, with the values it
// binds: the launcher's busy check and INSERT, step 0's sub-task INSERT and step 1's step write
// (a just-stored task's run looks for neither first), the node's report (one transaction: its
// sub-task read, its parent's message and the sub-task's outcome), the task's completion.
// `step_write` is the step write's text.
std::string task_script(std::string_view step_write) {
    // The column list is used after SELECT and after RETURNING alike, so it has no trailing comma
    // and a user can append further columns. The enum columns are cast to text so that they come
    // back as plain strings.
    constexpr std::string_view kTask =
        "instance_uuid, task_name, task_data, CAST(status AS TEXT) AS status, result, node_id, resource_id, "
        "CAST(operation_type AS TEXT) AS operation_type, CAST(resource_type AS TEXT) AS resource_type, created_at, "
        "updated_at, completed_at, message";
    // Both bounds are inclusive, which gives the ids pgbench-1 to pgbench-64. Their prefix keeps
    // them apart from the ve- ids of the launcher's tasks in the same table, so the busy check
    // below cannot find those.
    std::string s = "\\set r random(1, 64)\n";
    // pgbench discards the rows of this SELECT, so it costs a round trip but decides nothing: the
    // INSERT follows even when another client has drawn the same id and its task is still running.
    s += "SELECT " + std::string(kTask) +
         " FROM durable_tasks WHERE (resource_id = 'pgbench-' || :r AND status IN (CAST('RUNNING' AS task_status), "
         "CAST('PENDING' AS task_status)) AND node_id = 'n1') LIMIT 1;\n";
    // \gset ends the query in place of a semicolon and stores the returned row's columns as
    // pgbench variables. The extra column `instance_uuid AS id` is what defines :id for the
    // statements below.
    s += "INSERT INTO durable_tasks (instance_uuid, task_name, task_data, status, node_id, resource_id, operation_type, "
         "resource_type, created_at, updated_at) VALUES (gen_random_uuid(), 'StartVeTask', "
         "'{\"type\":\"StartVeTask_1c0c9d52-7779-43b9-832e-2c6c683f41c6\",\"value\":{\"node_id\":\"n1\",\"request\":{\"uuid\":\"u\"}}}', "
         "CAST('RUNNING' AS task_status), 'n1', 'pgbench-' || :r, CAST('start' AS operation_type), CAST('ve' AS "
         "resource_type), now(), now()) RETURNING " + std::string(kTask) + ", instance_uuid AS id \\gset\n";
    // Uses :id from the INSERT above and defines :sub, the sub-task's uuid, which the step write
    // and the node's report need.
    s += "INSERT INTO durable_delegated_tasks (task_uuid, parent_instance_uuid, step_index, task_data, created_at, "
         "updated_at) VALUES (gen_random_uuid(), CAST(:id AS uuid), 0, "
         "'{\"type\":\"NodeDelegatedTask_ec503806-8f92-4c2e-bf78-ae68afc2370c\",\"value\":{\"node_id\":\"n1\"}}', now(), "
         "now()) RETURNING task_uuid AS sub \\gset\n";
    // The inserted text may rely on :id and :sub and must end its own statements and transactions,
    // because a BEGIN follows directly. In JSON literals it needs the space in `"Ok": null`:
    // pgbench can take a colon followed by a letter for a variable.
    s += step_write;
    s += "BEGIN;\n";
    // The ids travel as one JSON array, a form that serves a batch of any size; here
    // json_build_array makes an array of one element, which unpacks to one row.
    s += "SELECT task_uuid, parent_instance_uuid, task_data, CAST(status AS TEXT) AS status FROM durable_delegated_tasks "
         "WHERE task_uuid IN (SELECT CAST(value AS uuid) FROM json_array_elements_text(CAST(json_build_array(CAST(:sub AS "
         "text)) AS json)));\n";
    // Each element is a triple of parent, sub-task and message, read by position with ->> 0, 1 and
    // 2. The EXISTS test demands that the sub-task is still PENDING or RUNNING, so this statement
    // must come before the one that completes the sub-task. In the reverse order the transaction
    // would see its own update and the message would not be stored.
    s += "UPDATE durable_tasks SET message = v.message, updated_at = now() FROM (SELECT CAST(e ->> 0 AS uuid) AS parent, "
         "CAST(e ->> 1 AS uuid) AS sub_task, e ->> 2 AS message FROM json_array_elements(json_build_array("
         "json_build_array(CAST(:id AS text), CAST(:sub AS text), 'started'))) AS e) AS v WHERE "
         "durable_tasks.instance_uuid = v.parent AND durable_tasks.status IN (CAST('PENDING' AS task_status), "
         "CAST('RUNNING' AS task_status)) AND EXISTS (SELECT 1 FROM durable_delegated_tasks d WHERE d.task_uuid = "
         "v.sub_task AND d.parent_instance_uuid = v.parent AND d.status IN (CAST('PENDING' AS task_status), "
         "CAST('RUNNING' AS task_status)));\n";
    // The status condition lets only an unfinished sub-task take an outcome, so a repeated report
    // changes no row.
    s += "UPDATE durable_delegated_tasks SET status = CAST('COMPLETED' AS task_status), result = "
         "'{\"Ok\":{\"message\":\"started\"}}', completed_at = now(), updated_at = now() WHERE task_uuid = CAST(:sub AS "
         "uuid) AND status IN (CAST('PENDING' AS task_status), CAST('RUNNING' AS task_status));\n";
    s += "COMMIT;\n";
    // Runs after COMMIT and therefore as a transaction of its own, like the statements before
    // BEGIN.
    s += "UPDATE durable_tasks SET status = CAST('COMPLETED' AS task_status), result = "
         "'{\"Ok\":{\"message\":\"started\"}}', completed_at = now(), updated_at = now() WHERE instance_uuid = CAST(:id "
         "AS uuid) RETURNING " + std::string(kTask) + ";\n";
    return s;
}

// The step write as the controller sends it: one statement that stores the step, checks the
// sub-task's owner and moves the sub-task to RUNNING.
constexpr const char* kStepWrite =
    "WITH owner AS (SELECT parent_instance_uuid FROM durable_delegated_tasks WHERE task_uuid = CAST(:sub AS uuid)), "
    "step AS (INSERT INTO durable_task_steps (parent_instance_uuid, step_index, result) SELECT CAST(:id AS uuid), "
    "CAST(1 AS bigint), CAST('{\"Ok\": null}' AS jsonb) FROM owner WHERE owner.parent_instance_uuid = CAST(:id AS "
    "uuid)), marked AS (UPDATE durable_delegated_tasks SET status = CAST('RUNNING' AS task_status), updated_at = now() "
    "WHERE task_uuid = CAST(:sub AS uuid) AND parent_instance_uuid = CAST(:id AS uuid) AND status = CAST('PENDING' AS "
    "task_status)) SELECT parent_instance_uuid FROM owner;\n";
// The same write as a transaction of its statements one by one, five round trips.
constexpr const char* kStepTransaction =
    "BEGIN;\n"
    "INSERT INTO durable_task_steps (parent_instance_uuid, step_index, result) VALUES (CAST(:id AS uuid), 1, "
    "'{\"Ok\": null}');\n"
    "SELECT parent_instance_uuid, CAST(status AS TEXT) AS status FROM durable_delegated_tasks WHERE task_uuid = "
    "CAST(:sub AS uuid);\n"
    "UPDATE durable_delegated_tasks SET status = CAST('RUNNING' AS task_status), updated_at = now() WHERE task_uuid = "
    "CAST(:sub AS uuid);\n"
    "COMMIT;\n";

// One run of the script is one whole task, so pgbench's transactions per second compare directly
// with the launcher's tasks per second. The same total of 1920 is passed for both.
double pgbench_tasks_per_second(const std::string& url, std::string_view step_write) {
    return quelm_bench::pgbench_tps("bench_node_tasks", url, task_script(step_write), kPoolConnections, kVes * kTasksPerVe);
}

// 10,000 RUNNING start tasks whose requests were sent: each restarted run only waits.
void store_sent_tasks(const db::Database& db) {
    auto work = [](db::Connection& c) -> tl::expected<void, db::DbError> {
        // A single statement stores everything or nothing. RETURNING hands the new ids from `t` to
        // `d` and on to the last INSERT, since parts of one WITH statement cannot see each other's
        // rows in the tables. Each g from 1 to 10,000 thus yields one task, one sub-task at step 0
        // and one result at step 1.
        return c.execute_raw(
            "WITH t AS (INSERT INTO durable_tasks (instance_uuid, task_name, task_data, status, node_id, resource_id, "
            "operation_type, resource_type, created_at, updated_at) SELECT gen_random_uuid(), 'StartVeTask', "
            "jsonb_build_object('type', 'StartVeTask_1c0c9d52-7779-43b9-832e-2c6c683f41c6', 'value', "
            "jsonb_build_object('node_id', 'n1', 'request', jsonb_build_object('uuid', 've-' || g))), 'RUNNING', 'n1', "
            "'ve-' || g, 'start', 've', now(), now() FROM generate_series(1, " +
            std::to_string(kStoredTasks) +
            ") g RETURNING instance_uuid), d AS (INSERT INTO durable_delegated_tasks (task_uuid, parent_instance_uuid, "
            "step_index, task_data, status, created_at, updated_at) SELECT gen_random_uuid(), instance_uuid, 0, "
            "'{\"type\":\"NodeDelegatedTask_ec503806-8f92-4c2e-bf78-ae68afc2370c\",\"value\":{\"node_id\":\"n1\"}}', "
            "'RUNNING', now(), now() FROM t RETURNING parent_instance_uuid) INSERT INTO durable_task_steps "
            "(parent_instance_uuid, step_index, result) SELECT parent_instance_uuid, 1, '{\"Ok\":null}' FROM d");
    };
    auto stored = db.run_blocking(work);
    if (!stored) die(stored.error().display());
}

void time_to_listening(const std::string& url) {
    const char* program = std::getenv("QUELM_CONTROLLER");
    // The fallback path is relative, so it resolves only when the benchmark is started from the
    // directory that contains build/.
    const std::filesystem::path path = program ? program : "build/release/controller/quelm-controller";
    quelm_testing::TempDir dir;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the controller reads it. Port 0 lets the system choose a free port. With equal
    // minimum and maximum the pool is configured at its full size from the start.
    std::ofstream(dir / "c.toml") << "[listener]\ntype = \"tcp\"\naddress = \"127.0.0.1\"\nport = 0\n[database]\nurl = \""
                                  << url << "\"\nmax_connections = "
                                  << kPoolConnections << "\nmin_connections = " << kPoolConnections << "\n";
    quelm_testing::RunOptions run;
    run.env = {{"QUELM_LOG", "info"}};
    // Taken before the process is created, so the figure includes launching the program as well as
    // its work over the stored tasks. The wait below gives up after 60,000 ms.
    const auto begin = std::chrono::steady_clock::now();
    quelm_testing::Process controller(path, {"--config", (dir / "c.toml").string()}, run);
    if (!controller.wait_for_out("Management service listening", 60000)) die("no listener:\n" + controller.err());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    std::printf("startup     %d RUNNING tasks stored: listening after %.2f s (goal <= 2 s)\n", kStoredTasks, seconds);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    // Stored tasks carry their type as a string, so the types are registered before any engine is
    // built in this process.
    task::register_all_task_types();
    auto wanted = [&](std::string_view part) { return quelm_bench::wanted(argc, argv, part); };
    const char* pg = std::getenv("QUELM_TEST_PG_URL");
    if (!pg || !*pg) die("QUELM_TEST_PG_URL must name a PostgreSQL server");

    if (wanted("throughput")) {
        // Declared before the pool, so it is destroyed after it: the connections go first, then
        // the database is dropped.
        quelm_bench::ScratchDatabase scratch(pg, "quelm_bench_node_tasks");
        const db::Database db = open(scratch.url());
        // The three measurements run one after another and do not compete for the server.
        // `launcher / reference` below is the share of pgbench's rate that is reached: 600 against
        // 1000 tasks/s prints 0.60.
        const double launcher = launcher_tasks_per_second(db);
        const double reference = pgbench_tasks_per_second(scratch.url(), kStepWrite);
        const double unfolded = pgbench_tasks_per_second(scratch.url(), kStepTransaction);
        std::printf("throughput  %d StartVe tasks on %d VEs, pool of %u: %.0f tasks/s; pgbench with the same "
                    "statements %.0f tasks/s; ratio %.2f (target >= 0.5); pgbench with the step write as a "
                    "five-statement transaction %.0f tasks/s\n",
                    kVes * kTasksPerVe, kVes, kPoolConnections, launcher, reference, launcher / reference, unfolded);
        std::fflush(stdout);
    }
    if (wanted("startup")) {
        quelm_bench::ScratchDatabase scratch(pg, "quelm_bench_node_startup");
        {
            // The inner block ends this pool before the controller starts, so that the benchmark's
            // own connections are not held beside the controller's during the measurement.
            const db::Database db = open(scratch.url());
            store_sent_tasks(db);
        }
        time_to_listening(scratch.url());
    }
    return 0;
}
