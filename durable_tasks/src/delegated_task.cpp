/*
 * Turns delegated sub-tasks and their outcomes into stored JSON and back. Reading a sub-task looks
 * its type up in a registry that must be filled beforehand, while failures and outcomes share one
 * table of variants for reading.
 */
#include "durable_tasks/delegated_task.hpp"

#include "outcome_codec.hpp"
#include "registry_core_impl.hpp"

namespace durable_tasks::delegated_task {

namespace {

// Built on first use, so registrations may run in any order relative to other static objects.
detail::TaskTypeRegistry<TaskValueReader>& registry() {
    static detail::TaskTypeRegistry<TaskValueReader> r("DelegatedTask");
    return r;
}

const quelm_common::serde::VariantEnum<DelegatedTaskError>& failures() {
    return detail::failure_enum<DelegatedTaskError>("Lost", DelegatedTaskError::Kind::Lost);
}

}  // namespace

void register_task_type(std::string_view registered_name, TaskValueReader reader) {
    registry().add(registered_name, reader);
}

const std::vector<std::string>& registered_names() { return registry().names(); }

// Wraps the members as {"type": name, "value": members}, the shape read_task_data() takes.
// Exceptions thrown while building the JSON become ordinary errors, so callers have one failure
// path.
tl::expected<nlohmann::json, durable_tasks::Error> write_task_data(const DelegatedTask& task) {
    try {
        nlohmann::json value = nlohmann::json::object();
        auto written = task.write_value(value);
        if (!written) return tl::unexpected(std::move(written.error()));
        nlohmann::json data = nlohmann::json::object();
        data["type"] = task.registered_name();
        data["value"] = std::move(value);
        return data;
    } catch (const std::exception& e) {
        return tl::unexpected(durable_tasks::Error(e.what()));
    }
}

tl::expected<std::unique_ptr<DelegatedTask>, durable_tasks::Error> read_task_data(const nlohmann::json& data) {
    auto task = registry().read(data);
    if (!task) return tl::unexpected(durable_tasks::Error(std::move(task.error())));
    return std::move(*task);
}

nlohmann::json write_failure(const DelegatedTaskError& failure) {
    return detail::write_failure(failure, "Lost", DelegatedTaskError::Kind::Lost);
}

nlohmann::json write_outcome(const DelegatedTaskOutcome& outcome) {
    // The error is read only for a failed outcome, since a success has none; in that case a null
    // placeholder is passed.
    return detail::write_outcome(outcome, outcome ? nlohmann::json() : write_failure(outcome.error()));
}

tl::expected<DelegatedTaskError, std::string> read_failure(const nlohmann::json& value) {
    return detail::read_enum(failures(), value);
}

tl::expected<DelegatedTaskOutcome, std::string> read_outcome(const nlohmann::json& value) {
    // The outcome table is built around the failure table, so the failure inside an outcome is
    // read by the same rules as in read_failure().
    return detail::read_enum(detail::outcome_enum(failures()), value);
}

}  // namespace durable_tasks::delegated_task
