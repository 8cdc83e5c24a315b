// The registrations of every task type the controller runs.
#pragma once

namespace quelm_controller::task {

// Registers the durable and delegated task types with the engine's registries. Called first
// in main, before any task data is read.
void register_all_task_types();

}  // namespace quelm_controller::task
