// A node's task-state report, as its state-event stream carries it.
#pragma once

#include <quelm/common/proto/compute.hpp>

#include <string>

namespace quelm_controller::task::test {

inline protocol::StateEvent task_report(const std::string& uuid, int state, int result, const std::string& message) {
    protocol::StateEvent event;
    auto* update = event.mutable_task_state_update();
    update->set_uuid(uuid);
    update->set_state(static_cast<protocol::TaskState>(state));
    update->set_result(static_cast<protocol::TaskResult>(result));
    update->set_message(message);
    return event;
}

}  // namespace quelm_controller::task::test
