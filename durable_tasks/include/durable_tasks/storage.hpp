// The engine's storage interface: tasks, step outcomes and delegated sub-tasks. The engine
// holds one object behind a shared reference and calls it from any thread; "none" is a normal
// result, distinct from an error.
#pragma once

#include "durable_tasks/delegated_task.hpp"
#include "durable_tasks/error.hpp"
#include "durable_tasks/task.hpp"

#include <quelm/common/uuid.hpp>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace durable_tasks::storage {

using Uuid = quelm_common::uuid::Uuid;

template <class T>
using Result = boost::asio::awaitable<tl::expected<T, durable_tasks::Error>>;

struct TaskInfo {
    Uuid id;
    std::string name;
    nlohmann::json data;
    task::TaskStatus status;
};

// Pending: recorded, its request's step not yet stored; Running; Completed with its outcome.
struct DelegatedTaskStatus {
    enum class Kind { Pending, Running, Completed };
    Kind kind = Kind::Pending;
    delegated_task::DelegatedTaskOutcome outcome;  // Completed only

    static DelegatedTaskStatus pending() { return {Kind::Pending, {}}; }
    static DelegatedTaskStatus running() { return {Kind::Running, {}}; }
    static DelegatedTaskStatus completed(delegated_task::DelegatedTaskOutcome o) {
        return {Kind::Completed, std::move(o)};
    }
};

struct DelegatedTaskInfo {
    Uuid id;
    nlohmann::json data;
    DelegatedTaskStatus status;
};

// What storing a sub-task's outcome did: stored it, or found the sub-task already finished
// and left it alone.
enum class DelegatedCompletion { Stored, AlreadyFinished };

class PersistentStorage {
public:
    virtual ~PersistentStorage() = default;

    virtual Result<std::optional<TaskInfo>> get_task(Uuid task_id) = 0;
    // Records the outcome: COMPLETED for a success, FAILED for a failure.
    virtual Result<void> complete_task(Uuid task_id, task::TaskOutcome outcome) = 0;
    virtual Result<std::optional<nlohmann::json>> get_step_result(Uuid task_id, std::uint64_t step) = 0;
    // Records the step once; with a sub-task id, a Pending sub-task of this task becomes
    // Running in the same atomic write.
    virtual Result<void> set_step_result(Uuid task_id, std::uint64_t step, nlohmann::json result,
                                         std::optional<Uuid> delegated_id) = 0;
    virtual Result<std::optional<DelegatedTaskInfo>> get_delegated_task(Uuid delegated_id) = 0;
    virtual Result<std::optional<DelegatedTaskInfo>> get_delegated_task_by_step(Uuid task_id,
                                                                                 std::uint64_t step) = 0;
    // Records a new Pending sub-task.
    virtual Result<void> create_delegated_task(Uuid task_id, std::uint64_t step, Uuid delegated_id,
                                               nlohmann::json data) = 0;
    // Stores the outcome of an unfinished sub-task; a finished one is left as it is
    // (AlreadyFinished). A failure changes nothing.
    virtual Result<DelegatedCompletion> complete_delegated_task(
        Uuid delegated_id, const delegated_task::DelegatedTaskOutcome& outcome) = 0;
};

}  // namespace durable_tasks::storage
