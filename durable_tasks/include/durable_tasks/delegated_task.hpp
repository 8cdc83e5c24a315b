// Delegated sub-tasks: work another party carries out and reports back later. The interface,
// the stored failure, the check answer and the registry of delegated task types.
#pragma once

#include "durable_tasks/error.hpp"

#include <quelm/common/uuid.hpp>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace durable_tasks::engine {
class DurableExecutionEngine;
}

namespace durable_tasks::delegated_task {

using Uuid = quelm_common::uuid::Uuid;

// The stored failure of a sub-task: "Lost", {"Error": text} or {"InternalError": text}.
struct DelegatedTaskError {
    enum class Kind { Lost, Error, InternalError };
    Kind kind = Kind::InternalError;
    std::string text;  // empty for Lost

    static DelegatedTaskError lost() { return {Kind::Lost, {}}; }
    static DelegatedTaskError error(std::string t) { return {Kind::Error, std::move(t)}; }
    static DelegatedTaskError internal_error(std::string t) { return {Kind::InternalError, std::move(t)}; }

    friend bool operator==(const DelegatedTaskError&, const DelegatedTaskError&) = default;
};

// A sub-task's outcome: its success value or its failure.
using DelegatedTaskOutcome = tl::expected<nlohmann::json, DelegatedTaskError>;

// What the other side says about a sub-task.
struct DelegatedTaskCheck {
    struct InProgress {};
    struct Finished {
        DelegatedTaskOutcome outcome;
    };
    struct NotFound {};
    std::variant<InProgress, Finished, NotFound> state;
};

class DelegatedTask {
public:
    virtual ~DelegatedTask() = default;
    // Writes the sub-task's members as one JSON object into `out`.
    virtual tl::expected<void, durable_tasks::Error> write_value(nlohmann::json& out) const = 0;
    // Asks the other side about the sub-task `id`; the engine's shared values are reachable
    // through `engine.extensions()`.
    virtual boost::asio::awaitable<tl::expected<DelegatedTaskCheck, durable_tasks::Error>> check_task_status(
        Uuid id, const engine::DurableExecutionEngine& engine) = 0;
    // The type's registered name, a constant.
    virtual std::string_view registered_name() const = 0;
};

using TaskValueReader =
    tl::expected<std::unique_ptr<DelegatedTask>, std::string> (*)(const nlohmann::json& value);

// Adds a delegated task type; the same rules as task::register_task_type.
void register_task_type(std::string_view registered_name, TaskValueReader reader);

// The names the delegated registry knows, sorted, one entry per registration.
const std::vector<std::string>& registered_names();

// {"type": name, "value": members} of a sub-task.
tl::expected<nlohmann::json, durable_tasks::Error> write_task_data(const DelegatedTask& task);
// Rebuilds a sub-task from its stored data through the delegated registry.
tl::expected<std::unique_ptr<DelegatedTask>, durable_tasks::Error> read_task_data(const nlohmann::json& data);

nlohmann::json write_failure(const DelegatedTaskError& failure);
nlohmann::json write_outcome(const DelegatedTaskOutcome& outcome);
tl::expected<DelegatedTaskError, std::string> read_failure(const nlohmann::json& value);
tl::expected<DelegatedTaskOutcome, std::string> read_outcome(const nlohmann::json& value);

}  // namespace durable_tasks::delegated_task
