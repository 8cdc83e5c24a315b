// Routines shared by the migrations that add a value to the `operation_type` enumeration.
#pragma once

#include "schema.hpp"

#include <string>
#include <vector>

namespace quelm_controller::migration::common {

// Rebuilds `operation_type` as `previous` followed by `value`.
StepResult add_operation_type_value(Connection& c, const std::string& value, const std::vector<std::string>& previous);

// Deletes the rows that hold `value`, then rebuilds `operation_type` as `previous`.
StepResult remove_operation_type_value(Connection& c, const std::string& value, const std::vector<std::string>& previous);

}  // namespace quelm_controller::migration::common
