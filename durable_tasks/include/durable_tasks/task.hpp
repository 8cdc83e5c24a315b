// Durable tasks: the interface of a persisted task, its failures and outcomes, the registry
// of task types and the two entry operations that turn a task into stored data and back.
//
// Stored task data is the JSON object {"type": <registered name>, "value": <the members>};
// an outcome is {"Ok": <value>} or {"Err": <failure>}.
#pragma once

#include "durable_tasks/error.hpp"

#include <quelm/common/uuid.hpp>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace durable_tasks::context {
class TaskContext;
}
namespace durable_tasks::delegated_task {
struct DelegatedTaskError;
}

namespace durable_tasks::task {

using Uuid = quelm_common::uuid::Uuid;

// The failure of a running task or step, with its cause chain.
struct TaskError {
    enum class Kind { Aborted, Error, InternalError };
    Kind kind = Kind::InternalError;
    durable_tasks::Error error;  // empty for Aborted

    static TaskError aborted() { return {Kind::Aborted, {}}; }
    static TaskError failed(durable_tasks::Error e) { return {Kind::Error, std::move(e)}; }
    static TaskError failed(std::string message) { return failed(durable_tasks::Error(std::move(message))); }
    static TaskError internal(durable_tasks::Error e) { return {Kind::InternalError, std::move(e)}; }
    static TaskError internal(std::string message) { return internal(durable_tasks::Error(std::move(message))); }

    // "Aborted" for Aborted, otherwise the error's own message.
    std::string message() const;

    static TaskError from(const struct PersistentTaskError& stored);
    // Lost becomes the failure "Subtask was lost".
    static TaskError from(const delegated_task::DelegatedTaskError& stored);
};

// The stored failure of a task or a step: "Aborted", {"Error": text} or {"InternalError": text}.
struct PersistentTaskError {
    enum class Kind { Aborted, Error, InternalError };
    Kind kind = Kind::InternalError;
    std::string text;  // empty for Aborted

    static PersistentTaskError aborted() { return {Kind::Aborted, {}}; }
    static PersistentTaskError error(std::string t) { return {Kind::Error, std::move(t)}; }
    static PersistentTaskError internal_error(std::string t) { return {Kind::InternalError, std::move(t)}; }
    // Keeps the kind and the outermost message only.
    static PersistentTaskError from(const TaskError& error);

    friend bool operator==(const PersistentTaskError&, const PersistentTaskError&) = default;
};

// What a task's run ends with, and what is stored for a task or a step.
using TaskResult = tl::expected<nlohmann::json, TaskError>;
using TaskOutcome = tl::expected<nlohmann::json, PersistentTaskError>;

// The engine's view of a stored task.
struct TaskStatus {
    enum class Kind { Pending, Running, Completed, Failed };
    Kind kind = Kind::Pending;
    nlohmann::json value;         // Completed: the success value
    PersistentTaskError failure;  // Failed: the stored failure

    static TaskStatus pending() { return {Kind::Pending, {}, {}}; }
    static TaskStatus running() { return {Kind::Running, {}, {}}; }
    static TaskStatus completed(nlohmann::json v) { return {Kind::Completed, std::move(v), {}}; }
    static TaskStatus failed(PersistentTaskError e) { return {Kind::Failed, {}, std::move(e)}; }
    static TaskStatus from_outcome(TaskOutcome outcome);
};

// A persisted task. Objects are owned by one holder at a time.
class DurableTask {
public:
    virtual ~DurableTask() = default;
    // Writes the task's members as one JSON object into `out`.
    virtual tl::expected<void, durable_tasks::Error> write_value(nlohmann::json& out) const = 0;
    // The task's body. The engine keeps the object alive until the returned run ends.
    virtual boost::asio::awaitable<TaskResult> run(context::TaskContext& context) = 0;
    // The type's registered name, a constant: "<TypeName>_<fixed uuid>".
    virtual std::string_view registered_name() const = 0;
};

// Reads a type's members ("value") into a new task object; failures are reader texts.
using TaskValueReader = tl::expected<std::unique_ptr<DurableTask>, std::string> (*)(const nlohmann::json& value);

// Adds a durable task type. Every registration happens before the first task data is read
// (task::register_all_task_types in the controller's main); a later one aborts the program.
void register_task_type(std::string_view registered_name, TaskValueReader reader);

// The names the durable registry knows, sorted, one entry per registration.
const std::vector<std::string>& registered_names();

struct CreatedTask {
    std::string name;
    Uuid id;
    nlohmann::json data;
};

struct ParsedTask {
    std::string name;
    Uuid id;
    std::unique_ptr<DurableTask> task;
};

// The data of a new task row: a new v4 id and {"type": name, "value": members}.
tl::expected<CreatedTask, durable_tasks::Error> create_new_task(std::unique_ptr<DurableTask> task);
// Rebuilds a task from its stored data through the registry.
tl::expected<ParsedTask, durable_tasks::Error> parse_task(Uuid id, nlohmann::json data);

// Outcome JSON: {"Ok": value} or {"Err": failure}; readers give the reader's text.
nlohmann::json write_failure(const PersistentTaskError& failure);
nlohmann::json write_outcome(const TaskOutcome& outcome);
tl::expected<PersistentTaskError, std::string> read_failure(const nlohmann::json& value);
tl::expected<TaskOutcome, std::string> read_outcome(const nlohmann::json& value);

// Texts of this module.
inline constexpr std::string_view kMissingType = "Missing type in task data";
inline constexpr std::string_view kSubtaskLost = "Subtask was lost";

}  // namespace durable_tasks::task
