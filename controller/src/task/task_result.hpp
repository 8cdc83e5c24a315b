// The result records of the controller's tasks: the success value of every VE and VN
// operation and of the task cleanup, and the success outcome of a node's sub-task.
#pragma once

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <string>

namespace quelm_controller::task::task_result {

// {"message": <text>}.
struct ControllerTaskResult {
    std::string message;
};

// The task's success value, or the writer's text.
tl::expected<nlohmann::json, std::string> to_json_value(const ControllerTaskResult& result);

}  // namespace quelm_controller::task::task_result
