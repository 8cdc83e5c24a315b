// The VN operation tasks: one node operation each, run by the simple node task runner.
#pragma once

#include "task/node_task.hpp"

namespace quelm_controller::task::vn {

QUELM_NODE_TASK(CreateVnTask, CreateVn, "CreateVnTask_28ff2574-fff7-45fc-8205-f68c5387cc23", "VN creation", create_vn)
QUELM_NODE_TASK(DeleteVnTask, DeleteVn, "DeleteVnTask_b232d77b-6e7f-4e1e-8766-ac3e3f512cb2", "VN deletion", delete_vn)

}  // namespace quelm_controller::task::vn
