// An in-memory PersistentStorage for the engine's tests, with the fault injection of
// quelm_testing::StorageFaults: per operation, failing calls, held calls and call counts.
#pragma once

#include <durable_tasks/storage.hpp>
#include <quelm/testing/storage_faults.hpp>

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace durable_tasks::test {

using Uuid = quelm_common::uuid::Uuid;
using storage::DelegatedTaskInfo;
using storage::DelegatedTaskStatus;
using storage::TaskInfo;

using Op = quelm_testing::StorageOp;

// Keeps tasks, step results and sub-tasks in three maps under one mutex and answers the engine's
// storage calls from them. An override first awaits enter() for its operation and returns that
// error before touching the maps; only then does it lock, look up and change. The two calls that
// add step results and sub-tasks also ask leave() after the write, so a test can have a write that
// was kept but reported as failed. The set-up and inspection methods bypass these hooks and hand
// out copies, so tests may use them while the engine runs.
class MemoryStorage final : public storage::PersistentStorage, public quelm_testing::StorageFaults {
public:
    struct Task {
        std::string name;
        nlohmann::json data;
        task::TaskStatus status = task::TaskStatus::running();
        // Counts each stored completion. complete_task does not refuse a finished task, so a
        // second one replaces the status and makes this 2, which lets a test notice it.
        int completions = 0;
    };
    // Keyed by its own id; parent and step lead back to the task and the index it was created at.
    struct SubTask {
        Uuid parent;
        std::uint64_t step = 0;
        nlohmann::json data;
        DelegatedTaskStatus status;
    };

    // ---- set-up and inspection
    void put_task(Uuid id, std::string name, nlohmann::json data) {
        std::lock_guard lock(mutex_);
        // Replaces an existing row, so the status returns to running and the count to 0.
        tasks_[id] = Task{std::move(name), std::move(data), task::TaskStatus::running(), 0};
    }
    void put_step(Uuid id, std::uint64_t step, nlohmann::json result) {
        std::lock_guard lock(mutex_);
        // Overwrites without complaint, where set_step_result refuses a step that is already
        // there.
        steps_[{id, step}] = std::move(result);
    }
    void put_sub_task(Uuid id, Uuid parent, std::uint64_t step, nlohmann::json data, DelegatedTaskStatus status) {
        std::lock_guard lock(mutex_);
        sub_tasks_[id] = SubTask{parent, step, std::move(data), std::move(status)};
    }
    std::optional<Task> task(Uuid id) {
        std::lock_guard lock(mutex_);
        auto it = tasks_.find(id);
        return it == tasks_.end() ? std::nullopt : std::optional<Task>(it->second);
    }
    std::optional<nlohmann::json> step(Uuid id, std::uint64_t index) {
        std::lock_guard lock(mutex_);
        auto it = steps_.find({id, index});
        return it == steps_.end() ? std::nullopt : std::optional<nlohmann::json>(it->second);
    }
    std::optional<SubTask> sub_task(Uuid id) {
        std::lock_guard lock(mutex_);
        auto it = sub_tasks_.find(id);
        return it == sub_tasks_.end() ? std::nullopt : std::optional<SubTask>(it->second);
    }
    std::map<Uuid, SubTask> sub_tasks() {
        std::lock_guard lock(mutex_);
        return sub_tasks_;
    }

    // ---- PersistentStorage
    storage::Result<std::optional<TaskInfo>> get_task(Uuid id) override {
        // The lock comes after this await: a call held here would otherwise keep the mutex, and a
        // coroutine may resume on another thread than the one that locked it.
        if (auto e = co_await enter(Op::get_task)) co_return tl::unexpected(*e);
        std::lock_guard lock(mutex_);
        auto it = tasks_.find(id);
        // An unknown id is an empty success here, while complete_task treats it as an error.
        if (it == tasks_.end()) co_return std::optional<TaskInfo>{};
        co_return TaskInfo{id, it->second.name, it->second.data, it->second.status};
    }
    storage::Result<void> complete_task(Uuid id, task::TaskOutcome outcome) override {
        if (auto e = co_await enter(Op::complete_task)) co_return tl::unexpected(*e);
        std::lock_guard lock(mutex_);
        auto it = tasks_.find(id);
        if (it == tasks_.end()) co_return tl::unexpected(Error("Task not found"));
        it->second.status = task::TaskStatus::from_outcome(std::move(outcome));
        ++it->second.completions;
        co_return tl::expected<void, Error>{};
    }
    storage::Result<std::optional<nlohmann::json>> get_step_result(Uuid id, std::uint64_t index) override {
        if (auto e = co_await enter(Op::get_step_result)) co_return tl::unexpected(*e);
        std::lock_guard lock(mutex_);
        auto it = steps_.find({id, index});
        if (it == steps_.end()) co_return std::optional<nlohmann::json>{};
        co_return std::optional<nlohmann::json>(it->second);
    }
    storage::Result<void> set_step_result(Uuid id, std::uint64_t index, nlohmann::json result,
                                          std::optional<Uuid> delegated_id) override {
        if (auto e = co_await enter(Op::set_step_result)) co_return tl::unexpected(*e);
        std::lock_guard lock(mutex_);
        // All checks come before the first change, so a refused call leaves both the step and the
        // sub-task as they were.
        if (steps_.count({id, index})) co_return tl::unexpected(Error("duplicate step"));
        if (delegated_id) {
            auto it = sub_tasks_.find(*delegated_id);
            if (it == sub_tasks_.end()) co_return tl::unexpected(Error("Delegated task not found"));
            if (it->second.parent != id) co_return tl::unexpected(Error("Delegated task parent mismatch"));
            // Only a pending sub-task moves to running. One completed before its start step is
            // stored keeps its outcome instead of being set back.
            if (it->second.status.kind == DelegatedTaskStatus::Kind::Pending)
                it->second.status = DelegatedTaskStatus::running();
        }
        steps_[{id, index}] = std::move(result);
        // The step stays stored when leave() reports an error, so the same call made again meets
        // "duplicate step".
        if (auto e = leave(Op::set_step_result)) co_return tl::unexpected(*e);
        co_return tl::expected<void, Error>{};
    }
    storage::Result<std::optional<DelegatedTaskInfo>> get_delegated_task(Uuid id) override {
        if (auto e = co_await enter(Op::get_delegated_task)) co_return tl::unexpected(*e);
        std::lock_guard lock(mutex_);
        auto it = sub_tasks_.find(id);
        if (it == sub_tasks_.end()) co_return std::optional<DelegatedTaskInfo>{};
        co_return DelegatedTaskInfo{id, it->second.data, it->second.status};
    }
    storage::Result<std::optional<DelegatedTaskInfo>> get_delegated_task_by_step(Uuid id,
                                                                                 std::uint64_t index) override {
        if (auto e = co_await enter(Op::get_delegated_task_by_step)) co_return tl::unexpected(*e);
        std::lock_guard lock(mutex_);
        // The map is keyed by sub-task id, so finding one by step means a scan; if several rows
        // match, the lowest id wins.
        for (const auto& [sub, row] : sub_tasks_)
            if (row.parent == id && row.step == index) co_return DelegatedTaskInfo{sub, row.data, row.status};
        co_return std::optional<DelegatedTaskInfo>{};
    }
    storage::Result<void> create_delegated_task(Uuid id, std::uint64_t index, Uuid delegated_id,
                                                nlohmann::json data) override {
        if (auto e = co_await enter(Op::create_delegated_task)) co_return tl::unexpected(*e);
        std::lock_guard lock(mutex_);
        if (sub_tasks_.count(delegated_id)) co_return tl::unexpected(Error("duplicate sub-task"));
        // Starts as pending and becomes running when a step result is stored with this id.
        sub_tasks_[delegated_id] = SubTask{id, index, std::move(data), DelegatedTaskStatus::pending()};
        if (auto e = leave(Op::create_delegated_task)) co_return tl::unexpected(*e);
        co_return tl::expected<void, Error>{};
    }
    storage::Result<storage::DelegatedCompletion> complete_delegated_task(
        Uuid id, const delegated_task::DelegatedTaskOutcome& outcome) override {
        if (auto e = co_await enter(Op::complete_delegated_task)) co_return tl::unexpected(*e);
        std::lock_guard lock(mutex_);
        auto it = sub_tasks_.find(id);
        if (it == sub_tasks_.end()) co_return tl::unexpected(Error("Delegated task not found"));
        // The first outcome stays. A later one is answered with AlreadyFinished, which is a
        // success and not an error.
        if (it->second.status.kind == DelegatedTaskStatus::Kind::Completed)
            co_return storage::DelegatedCompletion::AlreadyFinished;
        it->second.status = DelegatedTaskStatus::completed(outcome);
        co_return storage::DelegatedCompletion::Stored;
    }

private:
    std::mutex mutex_;
    std::map<Uuid, Task> tasks_;
    // The key is the task id with the step index, so a task has at most one result per index.
    std::map<std::pair<Uuid, std::uint64_t>, nlohmann::json> steps_;
    std::map<Uuid, SubTask> sub_tasks_;
};

}  // namespace durable_tasks::test
