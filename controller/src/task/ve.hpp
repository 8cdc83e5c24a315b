// The VE operation tasks: one node operation each, run by the simple node task runner.
#pragma once

#include "task/node_task.hpp"

namespace quelm_controller::task::ve {

// Each entry ties a task type to its request record, its registered name, its display name and the
// NodeManager method that does the work. The record must be the one that method takes, as the
// runner accepts only a matching pair. Registered names have to differ even where the work is the
// same: DeleteVeTask and DeleteVeTemplateTask both send DeleteVe through delete_ve and are told
// apart by their registered and display names alone.
QUELM_NODE_TASK(StartVeTask, StartVe, "StartVeTask_1c0c9d52-7779-43b9-832e-2c6c683f41c6", "VE start", start_ve)
QUELM_NODE_TASK(StopVeTask, StopVe, "StopVeTask_21c2179e-1794-4477-8b01-84137772cb23", "VE stop", stop_ve)
QUELM_NODE_TASK(DeleteVeTask, DeleteVe, "DeleteVeTask_5c2fd17d-b7ad-4a95-a6de-e8a9e11753da", "VE deletion", delete_ve)
QUELM_NODE_TASK(MigrateVeTask, MigrateVe, "MigrateVeTask_18ccb878-210f-4118-b0e8-f737fcc3b3fd", "VE migration",
                migrate_ve)
QUELM_NODE_TASK(RebootVeTask, RebootVe, "RebootVeTask_ba861926-c011-4b9e-bb03-035438e30fdf", "VE reboot", reboot_ve)
QUELM_NODE_TASK(CreateVeTask, CreateVe, "CreateVeTask_0e23b4f7-5d37-4b98-9d08-7d784ce187a4", "VE creation", create_ve)
QUELM_NODE_TASK(PauseVeTask, PauseVe, "PauseVeTask_7f86dda8-c1b5-4812-9b81-197693930644", "VE pause", pause_ve)
QUELM_NODE_TASK(SuspendVeTask, SuspendVe, "SuspendVeTask_9193b900-1862-4f30-8b72-2b19e0b652a7", "VE suspend",
                suspend_ve)
QUELM_NODE_TASK(ResumeVeTask, ResumeVe, "ResumeVeTask_4e67c604-5df3-4586-b61a-89f2914e1281", "VE resume", resume_ve)
QUELM_NODE_TASK(ResetVeTask, ResetVe, "ResetVeTask_9e19107a-7efa-4abd-b2cd-79ce1ebca197", "VE reset", reset_ve)
QUELM_NODE_TASK(RestartVeTask, RestartVe, "RestartVeTask_933c3056-6fa5-4a38-a97f-d3feff1a89d9", "VE restart",
                restart_ve)
QUELM_NODE_TASK(DeleteVeTemplateTask, DeleteVe, "DeleteVeTemplateTask_ca00994e-9e38-4f2a-ad9f-17bf6c9df835",
                "VE template deletion", delete_ve)
QUELM_NODE_TASK(ChangeVeTask, ChangeVe, "ChangeVeTask_2a183c33-dd59-42cb-b8b9-693ded64b7aa", "VE change", change_ve)
QUELM_NODE_TASK(AddVeDiskTask, AddVeDisk, "AddVeDiskTask_b5d15a4d-11ca-4840-9c60-085389e912b2", "VE add disk",
                add_ve_disk)
QUELM_NODE_TASK(RemoveVeDiskTask, RemoveVeDisk, "RemoveVeDiskTask_29f552f7-698a-4077-825b-e546e75e7746",
                "VE remove disk", remove_ve_disk)
QUELM_NODE_TASK(AddVeIfaceTask, AddVeIface, "AddVeIfaceTask_f478cb30-31fa-4d05-b1b1-e9954c6f2b62", "VE add interface",
                add_ve_iface)
QUELM_NODE_TASK(RemoveVeIfaceTask, RemoveVeIface, "RemoveVeIfaceTask_45707273-d4ad-4776-82d2-dba04aeca34d",
                "VE remove interface", remove_ve_iface)

}  // namespace quelm_controller::task::ve
