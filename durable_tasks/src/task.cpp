/*
 * Turns tasks into stored JSON and back, and converts failures between their in-memory and stored
 * forms. create_new_task() writes {"type": name, "value": members} under a fresh id; parse_task()
 * sends such data through the registry, which picks the reader by "type". Readers enter that
 * registry through register_task_type(), which has to happen before the first parse_task() or
 * registered_names() call, since either one freezes the table. Outcomes and failures go through
 * the shared codec with "Aborted" as the kind without text.
 */
#include "durable_tasks/task.hpp"

#include "durable_tasks/delegated_task.hpp"
#include "outcome_codec.hpp"
#include "registry_core_impl.hpp"

#include <cstdio>
#include <cstdlib>

namespace durable_tasks::detail {

std::string non_unique_name(std::string_view interface_name, std::string_view name) {
    return std::string(interface_name) + " name \"" + std::string(name) + "\" is registered more than once";
}

void late_registration(std::string_view interface_name, std::string_view name) {
    // The views need not end in a null character, so each is printed with an explicit length.
    std::fprintf(stderr, "%.*s \"%.*s\" registered after the first task data was read\n",
                 static_cast<int>(interface_name.size()), interface_name.data(), static_cast<int>(name.size()),
                 name.data());
    std::abort();
}

}  // namespace durable_tasks::detail

namespace durable_tasks::task {

namespace {

// Constructed on the first call, so registrations made during static initialisation of other
// source files find it ready.
detail::TaskTypeRegistry<TaskValueReader>& registry() {
    static detail::TaskTypeRegistry<TaskValueReader> r("DurableTask");
    return r;
}

const quelm_common::serde::VariantEnum<PersistentTaskError>& failures() {
    return detail::failure_enum<PersistentTaskError>("Aborted", PersistentTaskError::Kind::Aborted);
}

}  // namespace

std::string TaskError::message() const { return kind == Kind::Aborted ? std::string("Aborted") : error.message(); }

TaskError TaskError::from(const PersistentTaskError& stored) {
    switch (stored.kind) {
        case PersistentTaskError::Kind::Aborted: return aborted();
        case PersistentTaskError::Kind::Error: return failed(stored.text);
        case PersistentTaskError::Kind::InternalError: break;
    }
    return internal(stored.text);
}

TaskError TaskError::from(const delegated_task::DelegatedTaskError& stored) {
    using Kind = delegated_task::DelegatedTaskError::Kind;
    switch (stored.kind) {
        // A lost sub-task has no kind of its own in TaskError, so it becomes an ordinary error
        // with a fixed text.
        case Kind::Lost: return failed(std::string(kSubtaskLost));
        case Kind::Error: return failed(stored.text);
        case Kind::InternalError: break;
    }
    return internal(stored.text);
}

// Only the kind and the message text survive storage, and for Aborted the kind alone;
// TaskError::from() rebuilds the error from that text.
PersistentTaskError PersistentTaskError::from(const TaskError& error) {
    switch (error.kind) {
        case TaskError::Kind::Aborted: return aborted();
        case TaskError::Kind::Error: return PersistentTaskError::error(error.error.message());
        case TaskError::Kind::InternalError: break;
    }
    return internal_error(error.error.message());
}

TaskStatus TaskStatus::from_outcome(TaskOutcome outcome) {
    if (outcome) return completed(std::move(*outcome));
    return failed(std::move(outcome.error()));
}

void register_task_type(std::string_view registered_name, TaskValueReader reader) {
    registry().add(registered_name, reader);
}

const std::vector<std::string>& registered_names() { return registry().names(); }

tl::expected<CreatedTask, durable_tasks::Error> create_new_task(std::unique_ptr<DurableTask> task) {
    try {
        const std::string_view name = task->registered_name();
        nlohmann::json value = nlohmann::json::object();
        auto written = task->write_value(value);
        if (!written) return tl::unexpected(std::move(written.error()));
        nlohmann::json data = nlohmann::json::object();
        data["type"] = name;
        data["value"] = std::move(value);
        // The name is copied out before `data` is moved into the result. It is read from `data`
        // rather than from `name`, a view that may refer to the task destroyed on the next line.
        std::string stored_name = data["type"].get<std::string>();
        task.reset();
        return CreatedTask{std::move(stored_name), Uuid::new_v4(), std::move(data)};
    } catch (const std::exception& e) {
        return tl::unexpected(durable_tasks::Error(e.what()));
    }
}

tl::expected<ParsedTask, durable_tasks::Error> parse_task(Uuid id, nlohmann::json data) {
    // Data that is no object, lacks "type" or has a non-string "type" gets the one kMissingType
    // text here, ahead of the registry's own messages for these cases.
    if (!data.is_object()) return tl::unexpected(durable_tasks::Error(std::string(kMissingType)));
    auto type = data.find("type");
    if (type == data.end() || !type->is_string()) return tl::unexpected(durable_tasks::Error(std::string(kMissingType)));
    std::string name = type->get<std::string>();
    auto task = registry().read(data);
    if (!task) return tl::unexpected(durable_tasks::Error(std::move(task.error())));
    return ParsedTask{std::move(name), id, std::move(*task)};
}

nlohmann::json write_failure(const PersistentTaskError& failure) {
    return detail::write_failure(failure, "Aborted", PersistentTaskError::Kind::Aborted);
}

nlohmann::json write_outcome(const TaskOutcome& outcome) {
    // error() may be read only on a failed outcome, so a success passes a null placeholder that
    // the codec ignores.
    return detail::write_outcome(outcome, outcome ? nlohmann::json() : write_failure(outcome.error()));
}

tl::expected<PersistentTaskError, std::string> read_failure(const nlohmann::json& value) {
    return detail::read_enum(failures(), value);
}

tl::expected<TaskOutcome, std::string> read_outcome(const nlohmann::json& value) {
    return detail::read_enum(detail::outcome_enum(failures()), value);
}

}  // namespace durable_tasks::task
