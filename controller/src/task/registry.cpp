#include "task/registry.hpp"

namespace quelm_controller::task {

void register_all_task_types() {
    // One durable_tasks::task::register_task_type or durable_tasks::delegated_task::register_task_type
    // call per task type.
}

}  // namespace quelm_controller::task
