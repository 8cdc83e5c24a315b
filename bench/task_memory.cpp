// Resident memory of the task engine over a million tasks: does anything grow with the
// number of tasks run?
//
//   bench_task_memory [tasks=1000000] [in_flight=64]
//
// Each task is a delegated operation as the controller runs it: its sub-task recorded, the
// request step stored, the outcome reported by the other side (twice: the report and a
// checker that finds it finished), the final write. The storage keeps the rows of unfinished
// tasks only, so that what remains is the engine's own (and the allocator's). Prints the
// resident memory after every 100,000 tasks, and the engine's maps then.
#include "measure.hpp"

#include <durable_tasks/context.hpp>
#include <durable_tasks/engine.hpp>
#include <durable_tasks/registry.hpp>

#include <quelm/testing/runtime.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

namespace {

namespace dt = durable_tasks;
using Uuid = quelm_common::uuid::Uuid;
using Tokens = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Lets `report` reach the engine, since that coroutine is spawned detached with nothing but a
// sub-task id. It points at a local of `main`, which sets it before the first task is launched.
dt::engine::DurableExecutionEngine* the_engine = nullptr;

// Rows of unfinished tasks only: a task's final write forgets it with its steps and sub-tasks.
class ForgettingStorage final : public dt::storage::PersistentStorage {
public:
    // Keeps a reference only, so the channel must outlive the storage.
    explicit ForgettingStorage(Tokens& tokens) : tokens_(tokens) {}

    // Must run before the engine executes the id, because `get_task` answers an unknown id with an
    // empty optional. Steps and sub-tasks start out empty.
    void put_task(Uuid id, std::string name, nlohmann::json data) {
        std::lock_guard lock(mutex_);
        tasks_[id] = Task{std::move(name), std::move(data), {}, {}};
    }
    std::size_t completed() const { return completed_.load(); }
    // Counts unfinished tasks plus their sub-tasks; stored step results are not counted.
    std::size_t rows() {
        std::lock_guard lock(mutex_);
        return tasks_.size() + sub_tasks_.size();
    }

    // No status is stored: a row exists only while its task is unfinished, so any task found is
    // reported as running.
    dt::storage::Result<std::optional<dt::storage::TaskInfo>> get_task(Uuid id) override {
        std::lock_guard lock(mutex_);
        auto it = tasks_.find(id);
        if (it == tasks_.end()) co_return std::optional<dt::storage::TaskInfo>{};
        co_return dt::storage::TaskInfo{id, it->second.name, it->second.data, dt::task::TaskStatus::running()};
    }
    // The outcome is dropped. A second final write for the same id finds no row and fails, so a
    // task is counted once and gives back one token.
    dt::storage::Result<void> complete_task(Uuid id, dt::task::TaskOutcome) override {
        {
            // The lock ends with this block, so the launcher is not woken while the mutex its
            // `put_task` needs is still held.
            std::lock_guard lock(mutex_);
            auto it = tasks_.find(id);
            if (it == tasks_.end()) co_return tl::unexpected(dt::Error("Task not found"));
            // The task's row holds the only list of its sub-task ids, so they are erased before
            // the row itself.
            for (const auto& sub : it->second.sub_tasks) sub_tasks_.erase(sub);
            tasks_.erase(it);
        }
        // Counted before the token goes out, so the launch this token permits already sees the
        // task in `completed()`.
        ++completed_;
        // The channel has room for `in_flight` tokens and each launch took one out, so the token
        // of a finished task finds a free place without waiting.
        tokens_.try_send(boost::system::error_code{});
        co_return tl::expected<void, dt::Error>{};
    }
    // An unknown task and a step not yet recorded look the same here: an empty optional, not an
    // error. `set_step_result` does fail for an unknown task.
    dt::storage::Result<std::optional<nlohmann::json>> get_step_result(Uuid id, std::uint64_t step) override {
        std::lock_guard lock(mutex_);
        auto it = tasks_.find(id);
        if (it == tasks_.end()) co_return std::optional<nlohmann::json>{};
        auto found = it->second.steps.find(step);
        if (found == it->second.steps.end()) co_return std::optional<nlohmann::json>{};
        co_return std::optional<nlohmann::json>(found->second);
    }
    dt::storage::Result<void> set_step_result(Uuid id, std::uint64_t step, nlohmann::json result,
                                              std::optional<Uuid> delegated_id) override {
        std::lock_guard lock(mutex_);
        auto it = tasks_.find(id);
        if (it == tasks_.end()) co_return tl::unexpected(dt::Error("Task not found"));
        it->second.steps[step] = std::move(result);
        if (delegated_id) {
            auto sub = sub_tasks_.find(*delegated_id);
            // Only a pending sub-task moves to running. `Operation` spawns the report inside its
            // request step, so the outcome can arrive before that step's result is stored; setting
            // running regardless would overwrite the completed status and its outcome.
            if (sub != sub_tasks_.end() && sub->second.status.kind == dt::storage::DelegatedTaskStatus::Kind::Pending)
                sub->second.status = dt::storage::DelegatedTaskStatus::running();
        }
        co_return tl::expected<void, dt::Error>{};
    }
    dt::storage::Result<std::optional<dt::storage::DelegatedTaskInfo>> get_delegated_task(Uuid id) override {
        std::lock_guard lock(mutex_);
        auto it = sub_tasks_.find(id);
        if (it == sub_tasks_.end()) co_return std::optional<dt::storage::DelegatedTaskInfo>{};
        co_return dt::storage::DelegatedTaskInfo{id, it->second.data, it->second.status};
    }
    dt::storage::Result<std::optional<dt::storage::DelegatedTaskInfo>> get_delegated_task_by_step(
        Uuid id, std::uint64_t step) override {
        std::lock_guard lock(mutex_);
        auto it = tasks_.find(id);
        if (it == tasks_.end()) co_return std::optional<dt::storage::DelegatedTaskInfo>{};
        for (const auto& sub : it->second.sub_tasks) {
            // `at` relies on every id in a task's list having a row in `sub_tasks_`:
            // `create_delegated_task` adds both under one lock and `complete_task` removes both
            // under one lock.
            const auto& row = sub_tasks_.at(sub);
            if (row.step == step) co_return dt::storage::DelegatedTaskInfo{sub, row.data, row.status};
        }
        co_return std::optional<dt::storage::DelegatedTaskInfo>{};
    }
    dt::storage::Result<void> create_delegated_task(Uuid id, std::uint64_t step, Uuid delegated_id,
                                                    nlohmann::json data) override {
        std::lock_guard lock(mutex_);
        auto it = tasks_.find(id);
        // Refusing an unknown task keeps out sub-task rows that no final write would ever remove.
        if (it == tasks_.end()) co_return tl::unexpected(dt::Error("Task not found"));
        it->second.sub_tasks.push_back(delegated_id);
        sub_tasks_[delegated_id] = SubTask{step, std::move(data), dt::storage::DelegatedTaskStatus::pending()};
        co_return tl::expected<void, dt::Error>{};
    }
    // The first outcome wins, whether the sub-task was pending or running. Of the two calls in
    // `report`, the first is stored and the second gets `AlreadyFinished`, leaving the stored
    // outcome untouched.
    dt::storage::Result<dt::storage::DelegatedCompletion> complete_delegated_task(
        Uuid id, const dt::delegated_task::DelegatedTaskOutcome& outcome) override {
        std::lock_guard lock(mutex_);
        auto it = sub_tasks_.find(id);
        // A sub-task forgotten with its task counts as finished, as its stored row would.
        if (it == sub_tasks_.end() || it->second.status.kind == dt::storage::DelegatedTaskStatus::Kind::Completed)
            co_return dt::storage::DelegatedCompletion::AlreadyFinished;
        it->second.status = dt::storage::DelegatedTaskStatus::completed(outcome);
        co_return dt::storage::DelegatedCompletion::Stored;
    }

private:
    struct Task {
        std::string name;
        nlohmann::json data;
        // Results by step number; storing a step again replaces its earlier result.
        std::map<std::uint64_t, nlohmann::json> steps;
        std::vector<Uuid> sub_tasks;
    };
    struct SubTask {
        // The parent's step that created the sub-task, matched by `get_delegated_task_by_step`.
        std::uint64_t step = 0;
        nlohmann::json data;
        dt::storage::DelegatedTaskStatus status;
    };

    Tokens& tokens_;
    // Guards both maps. No method suspends while holding it, and `co_return` destroys the guard
    // before the caller resumes.
    std::mutex mutex_;
    std::unordered_map<Uuid, Task> tasks_;
    std::unordered_map<Uuid, SubTask> sub_tasks_;
    std::atomic<std::size_t> completed_{0};
};

// The delegated half of an operation. Its own status check always says in progress, so the outcome
// can come only from `report`.
struct Remote final : dt::delegated_task::DelegatedTask {
    static constexpr std::string_view kRegisteredName = "Remote_6a7b8c9d-0e1f-4a2b-8c3d-4e5f6a7b8c9d";
    std::string node;
    tl::expected<void, dt::Error> write_value(nlohmann::json& out) const override {
        // The same key as in the `serde_record` for this type; the two have to agree.
        out["node"] = node;
        return {};
    }
    boost::asio::awaitable<tl::expected<dt::delegated_task::DelegatedTaskCheck, dt::Error>> check_task_status(
        Uuid, const dt::engine::DurableExecutionEngine&) override {
        co_return dt::delegated_task::DelegatedTaskCheck{dt::delegated_task::DelegatedTaskCheck::InProgress{}};
    }
    std::string_view registered_name() const override { return kRegisteredName; }
};

// The other side: reports the outcome, then a checker finds it finished and reports it again.
boost::asio::awaitable<void> report(Uuid sub) {
    auto first = the_engine->complete_delegated_task(sub, nlohmann::json{{"message", "done"}});
    (void)co_await std::move(first);
    // Starts only after the first report has ended. By then the operation may have finished and
    // its rows may be gone, which the storage answers like a finished sub-task.
    auto second = the_engine->complete_delegated_task(sub, nlohmann::json{{"message", "done"}});
    (void)co_await std::move(second);
}

struct Operation final : dt::task::DurableTask {
    static constexpr std::string_view kRegisteredName = "Operation_7b8c9d0e-1f2a-4b3c-9d4e-5f6a7b8c9d0e";
    std::string node;
    tl::expected<void, dt::Error> write_value(nlohmann::json& out) const override {
        out["node"] = node;
        return {};
    }
    std::string_view registered_name() const override { return kRegisteredName; }
    // Records the sub-task, runs the request step that spawns `report`, then waits for the outcome
    // and returns it as the task's own result. A failure in any of the three ends the task with an
    // error.
    boost::asio::awaitable<dt::task::TaskResult> run(dt::context::TaskContext& ctx) override {
        using dt::task::TaskError;
        Remote remote;
        remote.node = node;
        auto create = ctx.create_delegated(std::move(remote));
        auto made = co_await std::move(create);
        if (!made) co_return tl::unexpected(TaskError::internal(made.error().message()));
        const Uuid sub = made->future.id();
        auto send = [sub]() -> boost::asio::awaitable<tl::expected<dt::context::Unit, TaskError>> {
            auto executor = co_await boost::asio::this_coro::executor;
            // Spawned rather than awaited, so the request step can finish while the reports are
            // under way. `report` takes the id by value because its second call may still be
            // running after this operation has ended.
            boost::asio::co_spawn(executor, report(sub), boost::asio::detached);
            co_return dt::context::Unit{};
        };
        auto start = ctx.start_delegated<dt::context::Unit>(sub, send);
        auto started = co_await std::move(start);
        if (!started) co_return tl::unexpected(TaskError::from(started.error()));
        auto wait = made->future.wait();
        auto outcome = co_await std::move(wait);
        if (!outcome) co_return tl::unexpected(TaskError::from(outcome.error()));
        co_return std::move(*outcome);
    }
};

const quelm_common::serde::Record<Remote>& serde_record(quelm_common::serde::tag<Remote>) {
    // Built on the first call and kept until the program exits, so the returned reference stays
    // valid.
    static const quelm_common::serde::Record<Remote> r("Remote", {quelm_common::serde::field<&Remote::node>("node")});
    return r;
}
const quelm_common::serde::Record<Operation>& serde_record(quelm_common::serde::tag<Operation>) {
    static const quelm_common::serde::Record<Operation> r("Operation",
                                                          {quelm_common::serde::field<&Operation::node>("node")});
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t tasks = argc > 1 ? std::stoul(argv[1]) : 1000000;
    // Must be at least 1: with no token in the channel the first launch would wait forever.
    const std::size_t in_flight = argc > 2 ? std::stoul(argv[2]) : 64;
    constexpr std::size_t kStep = 100000;

    // The engine is handed only an id and gets a name and data from the storage, so both types
    // must be registered before anything runs.
    dt::registry::register_durable<Operation>();
    dt::registry::register_delegated<Remote>();

    quelm_testing::Runtime runtime;
    Tokens tokens(runtime.executor(), in_flight);
    auto storage = std::make_shared<ForgettingStorage>(tokens);
    auto engine = dt::engine::DurableExecutionEngine::builder(storage).build();
    the_engine = &engine;
    // The channel starts full, one token for each task allowed in flight. With 64, the 65th launch
    // waits until a task's final write returns a token.
    for (std::size_t i = 0; i < in_flight; ++i) tokens.try_send(boost::system::error_code{});

    std::printf("%10s %10s %8s %8s %8s %8s\n", "tasks", "rss_kib", "waiter", "parked", "rows", "s");
    const auto began = std::chrono::steady_clock::now();
    std::size_t next_mark = kStep;
    // The captures live in this lambda object, not in the coroutine's frame, so `launch` has to
    // stay in scope until the run below ends.
    auto launch = [&]() -> boost::asio::awaitable<void> {
        for (std::size_t i = 0; i < tasks; ++i) {
            boost::system::error_code ec;
            co_await tokens.async_receive(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
            Operation operation;
            // Just 16 different names, `n0` to `n15` (task 17 gets `n1`), so anything kept per
            // node stays bounded however many tasks run.
            operation.node = "n" + std::to_string(i % 16);
            auto created = dt::task::create_new_task(std::make_unique<Operation>(std::move(operation)));
            if (!created) continue;
            storage->put_task(created->id, created->name, created->data);
            auto started = engine.execute(created->id);
            auto ok = co_await std::move(started);
            if (!ok) std::fprintf(stderr, "execute: %s\n", ok.error().message().c_str());
            // Looked at once per launch, and several tasks may finish in between, hence `>=`. If
            // the count goes from 99,998 to 100,003, the line shows 100,003 and the next mark is
            // 200,000.
            if (storage->completed() >= next_mark) {
                const double secs =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
                std::printf("%10zu %10zu %8zu %8zu %8zu %8.1f\n", storage->completed(), quelm_bench::resident_kib(),
                            engine.waiter().size(), engine.waiter().parked(), storage->rows(), secs);
                // Shows each line at once even when the output goes to a pipe or a file.
                std::fflush(stdout);
                next_mark += kStep;
            }
        }
        // The last ones end.
        for (std::size_t i = 0; i < in_flight; ++i) {
            boost::system::error_code ec;
            co_await tokens.async_receive(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        }
    };
    runtime.run(launch());
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    // Printed even for runs shorter than one mark. With all tasks finished the storage holds no
    // rows, so memory still in use is not stored tasks.
    std::printf("%10zu %10zu %8zu %8zu %8zu %8.1f\n", storage->completed(), quelm_bench::resident_kib(),
                engine.waiter().size(), engine.waiter().parked(), storage->rows(), secs);
    return 0;
}
