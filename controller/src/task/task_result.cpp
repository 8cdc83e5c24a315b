/*
 * Turns a task's result record into its JSON success value, with an exception from building it
 * returned as error text.
 */
#include "task/task_result.hpp"

#include <exception>

namespace quelm_controller::task::task_result {

tl::expected<nlohmann::json, std::string> to_json_value(const ControllerTaskResult& result) {
    try {
        return nlohmann::json{{"message", result.message}};
    } catch (const std::exception& e) {
        return tl::unexpected(std::string(e.what()));
    }
}

}  // namespace quelm_controller::task::task_result
