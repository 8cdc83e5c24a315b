// Registering a task type whose members are read by its serde record table:
//
//   struct StartVeTask : durable_tasks::task::DurableTask {
//       static constexpr std::string_view kRegisteredName = "StartVeTask_...";
//       ...
//   };
//   durable_tasks::registry::register_durable<StartVeTask>();
#pragma once

#include "durable_tasks/delegated_task.hpp"
#include "durable_tasks/task.hpp"

#include <quelm/common/serde/record.hpp>

#include <memory>
#include <string>

namespace durable_tasks::registry {

// A TaskValueReader for T: reads T with its record table and boxes it as `Interface`.
template <class Interface, class T>
tl::expected<std::unique_ptr<Interface>, std::string> read_with_record(const nlohmann::json& value) {
    auto read = quelm_common::serde::from_json_value<T>(value);
    if (!read) return tl::unexpected(std::move(read.error().message));
    return std::unique_ptr<Interface>(std::make_unique<T>(std::move(*read)));
}

template <class T>
void register_durable() {
    task::register_task_type(T::kRegisteredName, &read_with_record<task::DurableTask, T>);
}

template <class T>
void register_delegated() {
    delegated_task::register_task_type(T::kRegisteredName, &read_with_record<delegated_task::DelegatedTask, T>);
}

}  // namespace durable_tasks::registry
