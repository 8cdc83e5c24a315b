/*
 * Fills the engine's registries with the controller's task types: the durable types listed in one
 * pack, DeleteTasksTask by its name and read function, and the node sub-task as a delegated type.
 * A new node operation's type has to be added to the pack.
 */
#include "task/registry.hpp"

#include "task/node_delegated_task.hpp"
#include "task/task_managment.hpp"
#include "task/ve.hpp"
#include "task/vn.hpp"

#include <durable_tasks/registry.hpp>

namespace quelm_controller::task {

namespace {

// The comma fold makes one registration call per type, in the order listed.
template <class... Types>
void register_durable_types() {
    (durable_tasks::registry::register_durable<Types>(), ...);
}

}  // namespace

void register_all_task_types() {
    register_durable_types<ve::StartVeTask, ve::StopVeTask, ve::DeleteVeTask, ve::MigrateVeTask, ve::RebootVeTask,
                           ve::CreateVeTask, ve::PauseVeTask, ve::SuspendVeTask, ve::ResumeVeTask, ve::ResetVeTask,
                           ve::RestartVeTask, ve::DeleteVeTemplateTask, ve::ChangeVeTask, ve::AddVeDiskTask,
                           ve::RemoveVeDiskTask, ve::AddVeIfaceTask, ve::RemoveVeIfaceTask, vn::CreateVnTask,
                           vn::DeleteVnTask>();
    durable_tasks::task::register_task_type(task_managment::DeleteTasksTask::kRegisteredName,
                                            &task_managment::DeleteTasksTask::read);
    durable_tasks::registry::register_delegated<node_delegated_task::NodeDelegatedTask>();
}

}  // namespace quelm_controller::task
