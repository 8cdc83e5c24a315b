// Durable task rows, the busy check, deletions and their change events, on both backends.
#include "db/repository/durable_task.hpp"

#include "repo_fixture.hpp"

#include <quelm/common/log.hpp>

#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>

namespace quelm_controller::db::repository::durable_task {
namespace {

using event::Operation;
namespace c = condition;
namespace md = model::durable_task;

// Each call draws a new id, so tasks made here do not collide on it. The name given changes only
// the task's name; the data keeps its fixed type and nested value.
PreparedTask prepared(std::string name = "StartVeTask") {
    return {Uuid::new_v4(), std::move(name), nlohmann::json{{"type", "StartVeTask"}, {"value", {{"ve", "u1"}}}}};
}

class TaskRepo : public test::RepoTest {
protected:
    // Hands back the raw outcome, so a test can look at a busy answer or an error. Use created()
    // where a new row is the only acceptable result.
    tl::expected<CreateOutcome, DbError> create(std::optional<std::string> node, std::optional<std::string> resource,
                                                OperationType op = OperationType::start) {
        return run(DurableTaskRepository::create_task(db(), prepared(), std::move(node), std::move(resource), op,
                                                      ResourceType::ve));
    }
    // A failure is recorded and a default Model returned, so the test goes on. The text after <<
    // is evaluated only when the expectation fails, so error() is not asked of a successful
    // result.
    Model created(std::optional<std::string> node, std::optional<std::string> resource) {
        auto out = create(std::move(node), std::move(resource));
        EXPECT_TRUE(out.has_value()) << out.error().display();
        EXPECT_TRUE(out && std::holds_alternative<Model>(*out));
        return out && std::holds_alternative<Model>(*out) ? std::get<Model>(*out) : Model{};
    }
    // Writes the column directly, bypassing the repository: no event is published and updated_at
    // keeps its value, which the tests below rely on. PostgreSQL needs the cast because the column
    // is an enumeration and the parameter is text.
    void set_status(const Model& task, TaskStatus status) {
        const std::string param = postgres() ? "CAST($1 AS task_status)" : "$1";
        sql("UPDATE durable_tasks SET status = " + param + " WHERE instance_uuid = $2",
            {Value(md::text(status)), Value(task.instance_uuid)});
    }
    // Inserts a sub-task row by hand. The parent must already be stored, and $4 is used twice, so
    // both times of the row are equal.
    void add_delegated(const Uuid& id, const Model& parent, TaskStatus status) {
        const std::string param = postgres() ? "CAST($3 AS task_status)" : "$3";
        sql("INSERT INTO durable_delegated_tasks (task_uuid, parent_instance_uuid, step_index, task_data, status, "
            "created_at, updated_at) VALUES ($1, $2, 0, '{}', " + param + ", $4, $4)",
            {Value(id), Value(parent.instance_uuid), Value(md::text(status)), Value(Timestamp::now())});
    }
};

TEST_P(TaskRepo, CreateStoresARunningRowAndPublishesItsTaskUpdate) {
    auto task = created("n1", "u1");
    EXPECT_EQ(task.status, TaskStatus::RUNNING);
    EXPECT_EQ(task.task_name, "StartVeTask");
    EXPECT_EQ(task.created_at, task.updated_at);
    // One expression for three fields: a value in any of them fails the check, as a task that has
    // just started has no result, end time or message.
    EXPECT_FALSE(task.result || task.completed_at || task.message);
    auto got = events();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].operation, Operation::Created);
    EXPECT_EQ(got[0].resource_type, ResourceType::task);
    EXPECT_EQ(got[0].resource_id, task.instance_uuid.to_string());
    EXPECT_EQ(got[0].node_id, std::optional<std::string>("n1"));
    // Compared as dumped text, so a missing, additional or differently spelled field fails as
    // well.
    EXPECT_EQ(got[0].extra.dump(),
              R"({"operation_type":"start","resource_id":"u1","resource_type":"ve","state":"RUNNING"})");
    auto read = run(DurableTaskRepository::get_by_task_id(db(), task.instance_uuid)).value();
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->task_data, task.task_data);
    // An unknown id is not an error: the call succeeds and the optional inside is empty.
    EXPECT_FALSE(run(DurableTaskRepository::get_by_task_id(db(), Uuid::new_v4())).value().has_value());

    auto without_resource = created("n1", std::nullopt);
    // The event reports a missing resource as an empty string, not as null and not by leaving the
    // field out.
    EXPECT_EQ(events().at(0).extra.at("resource_id"), "");
    (void)without_resource;

    // A task that could not be prepared is passed in as an error. It must come back as a database
    // error that keeps the original text, with no event published.
    auto failed = run(DurableTaskRepository::create_task(db(), tl::unexpected(std::string("no such type")), "n1",
                                                         "u9", OperationType::start, ResourceType::ve));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().display().find("Failed to prepare durable task: no such type") != std::string::npos, true)
        << failed.error().display();
    EXPECT_TRUE(events().empty());
}

TEST_P(TaskRepo, BusyCheckFollowsResourceNodeAndStatus) {
    auto running = created("n1", "u1");
    (void)events();
    struct Case {
        std::optional<std::string> node, resource;
        bool busy;
    };
    // Without a node the check looks for the resource on any node, so u1 is busy. The same
    // resource on n2 is free, a task without a resource blocks on nothing, and u2 is another
    // resource.
    const Case cases[] = {
        {"n1", "u1", true},          {std::nullopt, "u1", true}, {"n2", "u1", false},
        {"n1", std::nullopt, false}, {"n1", "u2", false},
    };
    for (const auto& k : cases) {
        auto out = create(k.node, k.resource);
        ASSERT_TRUE(out.has_value());
        EXPECT_EQ(std::holds_alternative<Busy>(*out), k.busy) << k.node.value_or("-") << "/" << k.resource.value_or("-");
        // A busy answer must carry the task that is in the way. A task that was created is
        // finished at once, so `running` stays the only open one for the next case.
        if (k.busy) EXPECT_EQ(std::get<Busy>(*out).existing.instance_uuid, running.instance_uuid);
        else set_status(std::get<Model>(*out), TaskStatus::COMPLETED);
    }
    EXPECT_EQ(events().size(), 3u);  // the two busy answers published nothing

    // Each of the three finished states must release the resource.
    for (auto finished : {TaskStatus::COMPLETED, TaskStatus::FAILED, TaskStatus::CANCELLED}) {
        set_status(running, finished);
        auto out = create("n1", "u1");
        ASSERT_TRUE(out && std::holds_alternative<Model>(*out));
        // Finishes the new task too; left open, it would hold u1 and make the next round busy
        // whatever state `running` has.
        set_status(std::get<Model>(*out), TaskStatus::COMPLETED);
    }
    // A task that is only waiting holds its resource just as a running one does.
    set_status(running, TaskStatus::PENDING);
    auto pending = create("n1", "u1");
    EXPECT_TRUE(pending && std::holds_alternative<Busy>(*pending));
}

// The check for an open task and the insert must act as one step. If two creates could both pass
// the check before either inserted, more than one row would be stored.
TEST_P(TaskRepo, ConcurrentCreatesOnOneResourceStoreOneTask) {
    boost::asio::thread_pool pool(4);
    std::atomic<int> tasks{0}, busy{0}, failures{0};
    for (int i = 0; i < 50; ++i) {
        boost::asio::co_spawn(
            pool,
            [&]() -> boost::asio::awaitable<void> {
                // Kept as locals of the coroutine, so they stay alive while the call is suspended.
                std::optional<std::string> node("n1"), resource("u1");
                tl::expected<PreparedTask, std::string> task = prepared();
                auto out = co_await DurableTaskRepository::create_task(db(), task, node, resource,
                                                                       OperationType::stop, ResourceType::ve);
                if (!out) ++failures;
                else if (std::holds_alternative<Busy>(*out)) ++busy;
                else ++tasks;
            },
            boost::asio::detached);
    }
    // Waits for all 50 coroutines. They hold references to the counters, so these must neither be
    // read nor go out of scope before this.
    pool.join();
    EXPECT_EQ(tasks.load(), 1);
    // 1 stored and 49 busy make up the 50 calls. A lock conflict in the database must appear as a
    // busy answer, not as a failure.
    EXPECT_EQ(busy.load(), 49);
    EXPECT_EQ(failures.load(), 0);
    // Checks the table as well, since the outcomes alone would not reveal a second row.
    EXPECT_EQ(sql("SELECT instance_uuid FROM durable_tasks").size(), 1u);
}

TEST_P(TaskRepo, SelectsByStatusResourceAndCondition) {
    auto a = created("n1", "u1");
    auto b = created("n1", "u2");
    auto d = created("n2", "u3");
    set_status(b, TaskStatus::FAILED);
    set_status(d, TaskStatus::PENDING);
    auto open = run(DurableTaskRepository::get_non_completed_tasks(db())).value();
    // RUNNING (a) and PENDING (d) count as open, FAILED (b) does not, which leaves two.
    EXPECT_EQ(open.size(), 2u);
    auto running = run(DurableTaskRepository::get_by_resource_id_and_status(db(), "u1", ResourceType::ve,
                                                                            TaskStatus::RUNNING)).value();
    ASSERT_EQ(running.size(), 1u);
    EXPECT_EQ(running[0].instance_uuid, a.instance_uuid);
    // The type is part of the key: the same id asked for as another resource type finds nothing.
    EXPECT_TRUE(run(DurableTaskRepository::get_by_resource_id_and_status(db(), "u1", ResourceType::vn,
                                                                         TaskStatus::RUNNING)).value().empty());
    auto failed = run(DurableTaskRepository::list_filtered(
                          db(), c::eq(c::Column("status"), md::db_operand(TaskStatus::FAILED)))).value();
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].instance_uuid, b.instance_uuid);
}

TEST_P(TaskRepo, DeleteByNodePublishesOneEventPerRowAndLogsTheCount) {
    auto a = created("n1", "u1");
    auto b = created("n1", "u2");
    created("n2", "u3");
    // Gives one of the deleted tasks a sub-task, to see at the end that it goes with its parent.
    add_delegated(Uuid::new_v4(), a, TaskStatus::RUNNING);
    (void)events();

    quelm_common::log::init("quelm_controller::db::repository::durable_task=info");
    ::testing::internal::CaptureStdout();
    // A node without tasks is no error: the count is 0 and it is still logged, but no event
    // follows.
    auto none = run(DurableTaskRepository::delete_by_node_id(db(), "n9"));
    auto two = run(DurableTaskRepository::delete_by_node_id(db(), "n1"));
    const auto out = ::testing::internal::GetCapturedStdout();
    quelm_common::log::init("");
    EXPECT_EQ(none.value(), 0u);
    EXPECT_EQ(two.value(), 2u);
    EXPECT_NE(out.find("Deleted 0 durable tasks for node n9"), std::string::npos) << out;
    EXPECT_NE(out.find("Deleted 2 durable tasks for node n1"), std::string::npos) << out;

    auto got = events();
    // Both events come from the second call, one for each row, unlike the bulk deletion of
    // finished tasks.
    ASSERT_EQ(got.size(), 2u);
    // Collected in a set because the order of the deleted rows does not matter.
    std::set<std::string> ids;
    for (const auto& e : got) {
        EXPECT_EQ(e.operation, Operation::Deleted);
        EXPECT_EQ(e.resource_type, ResourceType::task);
        EXPECT_EQ(e.node_id, std::optional<std::string>("n1"));
        EXPECT_TRUE(e.extra.empty());
        ids.insert(e.resource_id);
    }
    EXPECT_EQ(ids, (std::set<std::string>{a.instance_uuid.to_string(), b.instance_uuid.to_string()}));
    EXPECT_TRUE(sql("SELECT task_uuid FROM durable_delegated_tasks").empty());  // cascaded
}

TEST_P(TaskRepo, DeleteFinishedRemovesOnlyFinishedRowsWithOneBulkEvent) {
    std::vector<Model> tasks;
    // Without a resource the tasks do not block each other, so 25 can be open on one node at once.
    for (int i = 0; i < 25; ++i) tasks.push_back(created("n1", std::nullopt));
    created("n1", std::nullopt);  // stays RUNNING
    // Spreads the three finished states over the rows: 9 COMPLETED, 8 FAILED and 8 CANCELLED, 25
    // in all.
    for (std::size_t i = 0; i < tasks.size(); ++i)
        set_status(tasks[i], i % 3 == 0 ? TaskStatus::COMPLETED : i % 3 == 1 ? TaskStatus::FAILED : TaskStatus::CANCELLED);
    (void)events();

    // The caller's condition only narrows the finished rows and cannot widen them: it asks for
    // RUNNING, one such row exists, and still nothing is deleted.
    auto asks_running = c::eq(c::Column("status"), md::db_operand(TaskStatus::RUNNING));
    EXPECT_EQ(run(DurableTaskRepository::delete_finished(db(), asks_running, "req-1")).value(), 0u);
    EXPECT_TRUE(events().empty());

    // With no condition of the caller, every finished row goes and the one running task stays.
    EXPECT_EQ(run(DurableTaskRepository::delete_finished(db(), c::Condition::all(), "req-2")).value(), 25u);
    auto got = events();
    // One event stands for all 25 rows, where the deletion by node publishes one per row.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].operation, Operation::Deleted);
    EXPECT_EQ(got[0].resource_id, "bulk");
    // The deletion is not tied to a node, so the event names none. It does carry the request id of
    // the call.
    EXPECT_FALSE(got[0].node_id.has_value());
    EXPECT_EQ(got[0].request_id, std::optional<std::string>("req-2"));
    EXPECT_EQ(sql("SELECT instance_uuid FROM durable_tasks").size(), 1u);
}

TEST_P(TaskRepo, DelegatedTasksAndProgressMessages) {
    auto parent = created("n1", "u1");
    auto done = created("n1", "u2");
    set_status(done, TaskStatus::COMPLETED);
    const Uuid pending = Uuid::new_v4(), running = Uuid::new_v4(), finished = Uuid::new_v4(), late = Uuid::new_v4();
    add_delegated(pending, parent, TaskStatus::PENDING);
    add_delegated(running, parent, TaskStatus::RUNNING);
    add_delegated(finished, parent, TaskStatus::COMPLETED);
    // A finished sub-task under a finished parent: a late message for it must change nothing.
    add_delegated(late, done, TaskStatus::COMPLETED);
    (void)events();

    auto open = run(DurableTaskRepository::get_non_completed_delegated_tasks(db())).value();
    // Compared as sets, so the order in which the ids are returned does not matter.
    EXPECT_EQ(std::set<Uuid>(open.begin(), open.end()), (std::set<Uuid>{pending, running}));

    // Takes the id of the sub-task but writes the message to its parent's row, which is why the
    // parent is read back.
    ASSERT_TRUE(run(DurableTaskRepository::update_parent_task_message_if_not_completed(db(), running, "50%")));
    auto updated = run(DurableTaskRepository::get_by_task_id(db(), parent.instance_uuid)).value().value();
    EXPECT_EQ(updated.message, std::optional<std::string>("50%"));
    EXPECT_GT(updated.updated_at, parent.updated_at);

    const auto before = run(DurableTaskRepository::get_by_task_id(db(), done.instance_uuid)).value().value();
    // Neither a finished sub-task nor an unknown id is an error. Both calls succeed without
    // changing a row, so a sender of progress need not check first.
    ASSERT_TRUE(run(DurableTaskRepository::update_parent_task_message_if_not_completed(db(), late, "too late")));
    ASSERT_TRUE(run(DurableTaskRepository::update_parent_task_message_if_not_completed(db(), Uuid::new_v4(), "x")));
    const auto after = run(DurableTaskRepository::get_by_task_id(db(), done.instance_uuid)).value().value();
    EXPECT_FALSE(after.message.has_value());
    // An unchanged time shows that the row was not written at all, rather than written with the
    // same values.
    EXPECT_EQ(after.updated_at, before.updated_at);
    // Progress messages publish no change event, not even the "50%" that was stored.
    EXPECT_TRUE(events().empty());
}

// The two writes of a sub-task's progress message, one by one and for a batch, leave the same
// rows: only while the sub-task and its parent are open, and with the same text. A text the
// batch's JSON parameter cannot carry is refused before any statement, for the one-by-one write.
TEST_P(TaskRepo, BothMessageWritesLeaveTheSameRows) {
    // The length is given because a string built from the literal alone would stop at the NUL and
    // hold just "a".
    const std::string nul("a\0b", 3);
    struct Case {
        TaskStatus sub_task;
        TaskStatus parent;
        std::string text;
        std::optional<std::string> stored;  // none: the message stays unset
    };
    const std::vector<Case> cases = {
        {TaskStatus::RUNNING, TaskStatus::RUNNING, "50%", "50%"},
        {TaskStatus::PENDING, TaskStatus::PENDING, "queued", "queued"},
        {TaskStatus::COMPLETED, TaskStatus::RUNNING, "late", std::nullopt},
        {TaskStatus::FAILED, TaskStatus::RUNNING, "late", std::nullopt},
        {TaskStatus::RUNNING, TaskStatus::COMPLETED, "late", std::nullopt},
        {TaskStatus::RUNNING, TaskStatus::RUNNING, nul, nul},
    };
    // Runs every case through both writes, so a rule changed in only one of them shows up here.
    for (const bool batch : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(batch ? "batch: " : "one by one: ") + std::string(md::text(c.sub_task)) + "/" +
                         std::string(md::text(c.parent)) + " " + c.text);
            // Each round needs a resource of its own: parents from earlier rounds may still be
            // open, and a fixed name would then give a busy answer instead of a new task.
            auto parent = created("n1", "u-" + Uuid::new_v4().to_string());
            set_status(parent, c.parent);
            const Uuid sub = Uuid::new_v4();
            add_delegated(sub, parent, c.sub_task);
            const bool carried = c.text.find('\0') == std::string::npos;
            // Both writes are called in the form that takes a connection, so they run under the
            // same conditions.
            auto written = db().run_blocking([&](Connection& connection) {
                return batch ? DurableTaskRepository::update_parent_task_messages(
                                   connection, {ParentMessage{parent.instance_uuid, sub, c.text}})
                             : DurableTaskRepository::update_parent_task_message_if_not_completed(connection, sub,
                                                                                                  c.text);
            });
            auto row = run(DurableTaskRepository::get_by_task_id(db(), parent.instance_uuid)).value().value();
            // The batch refuses a NUL on both backends. Written one by one, the same text fails
            // only on PostgreSQL; the other backend stores all three characters.
            if (batch && !carried) {
                EXPECT_FALSE(written.has_value());
                EXPECT_FALSE(row.message.has_value());
            } else if (postgres() && !carried) {
                EXPECT_FALSE(written.has_value()) << "PostgreSQL holds no NUL in text";
                EXPECT_FALSE(row.message.has_value());
            } else {
                // Finding the sub-task or its parent closed is a success that stores nothing, so
                // `written` holds a value even where `stored` is empty.
                EXPECT_TRUE(written.has_value()) << written.error().display();
                EXPECT_EQ(row.message, c.stored);
            }
        }
    }
}

TEST_P(TaskRepo, UnknownStoredTextsFailTheRead) {
    if (postgres()) GTEST_SKIP() << "PostgreSQL checks the enumeration itself";
    auto task = created("n1", "u1");
    // No WHERE is needed, as the test has a single row. The stored texts are case-sensitive:
    // "running" is not "RUNNING".
    sql("UPDATE durable_tasks SET status = 'running'");
    auto read = run(DurableTaskRepository::get_by_task_id(db(), task.instance_uuid));
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message, "unexpected value for TaskStatus enum: running");
    // Puts the status right again, so that the row is selected as open and the read fails on the
    // operation type instead.
    sql("UPDATE durable_tasks SET status = 'RUNNING', operation_type = 'Stop'");
    EXPECT_EQ(run(DurableTaskRepository::get_non_completed_tasks(db())).error().message,
              "unexpected value for OperationType enum: Stop");
}

// The task join of a list page with running tasks looks up each page row's tasks by their key,
// however many rows the page holds, not every running task of the table.
TEST_P(TaskRepo, PageTaskJoinLooksUpEachRowsTasksByItsKey) {
    if (postgres()) {
        // PostgreSQL plans from the table's figures: many running tasks, counted.
        sql("INSERT INTO durable_tasks (instance_uuid, task_name, task_data, status, node_id, resource_id, "
            "operation_type, resource_type, created_at, updated_at) SELECT gen_random_uuid(), 'StartVeTask', '{}', "
            "'RUNNING', 'n' || (g % 10), 'r' || g, 'start', 've', now(), now() FROM generate_series(1, 5000) g");
        // Refreshes the statistics the planner works from. Without them it could plan as if the
        // table were still small and choose a sequential scan.
        sql("ANALYZE durable_tasks");
    }
    struct Page {
        std::string_view table, column;
        ResourceType type;
    };
    for (const Page page : {Page{"ves", "uuid", ResourceType::ve}, Page{"vns", "name", ResourceType::vn},
                            Page{"ve_templates", "uuid", ResourceType::ve_template}}) {
        // Several sizes, because a planner may switch to scanning the whole table once it expects
        // many lookups; the plan has to hold for a large page too.
        for (const std::size_t size : {5, 50, 200}) {
            SCOPED_TRACE(std::string(page.table) + ", " + std::to_string(size) + " rows");
            std::vector<std::int64_t> ids(size);
            // Ids 1 to size. The page tables need not hold such rows, because the statement is
            // only explained and not run.
            for (std::size_t i = 0; i < size; ++i) ids[i] = static_cast<std::int64_t>(i) + 1;
            const auto statement = running_tasks_statement(GetParam(), page.table, page.column, page.type, ids);
            std::string plan;
            // Each row of the answer is one step of the plan; they are joined with line breaks
            // into one text. The two backends name the column differently.
            for (auto row : sql((postgres() ? "EXPLAIN " : "EXPLAIN QUERY PLAN ") + statement.sql, statement.params))
                plan += row.get<std::string>(postgres() ? "QUERY PLAN" : "detail").value() + "\n";
            if (postgres()) {
                // Per page row, its tasks by the whole key of the index.
                const std::string t(page.table);
                // A sequential scan would read all 5000 running tasks, however few rows the page
                // has.
                EXPECT_EQ(plan.find("Seq Scan on durable_tasks"), std::string::npos) << plan;
                EXPECT_NE(plan.find("Index Scan using idx_durable_tasks_status_node_resource on durable_tasks"),
                          std::string::npos)
                    << plan;
                // All three columns must stand in the index condition. With the status alone the
                // index would still be used, but every running task would be read through it.
                EXPECT_NE(plan.find("Index Cond: ((status = 'RUNNING'::task_status) AND ((node_id)::text = (" + t +
                                    ".node_id)::text) AND ((resource_id)::text = (" + t + "." +
                                    std::string(page.column) + ")::text))"),
                          std::string::npos)
                    << plan;
            } else {
                // The page's rows outside, by their ids; inside, the tasks of each by the whole key.
                EXPECT_EQ(plan, "SEARCH " + std::string(page.table) +
                                    " USING INTEGER PRIMARY KEY (rowid=?)\n"
                                    "SEARCH durable_tasks USING INDEX idx_durable_tasks_status_node_resource "
                                    "(status=? AND node_id=? AND resource_id=?)\n");
            }
        }
    }
}

QUELM_REPO_TEST_SUITE(TaskRepo);

}  // namespace
}  // namespace quelm_controller::db::repository::durable_task
