// The filter record of the task list (also built in code by the task cleanup).
#pragma once

#include "api/filter/struct_fold.hpp"

namespace quelm_controller::api::schema {

namespace task_query {
using filter::DateTimeFilterValue;
using filter::EnumFilterValue;
using db::model::durable_task::OperationType;
using db::model::durable_task::ResourceType;
using db::model::durable_task::TaskStatus;
}  // namespace task_query

// Each entry pairs a member name with the filter type that holds its condition. Free-text columns
// such as resource_id and node_id use EnumFilterValue too, with std::string as the value type, and
// only created_at takes a DateTimeFilterValue. A new filterable column needs one entry here, with
// a backslash on the line before it.
#define QUELM_TASK_RESPONSE_QUERY(X)                                   \
    X(operation_type, task_query::EnumFilterValue<task_query::OperationType>) \
    X(resource_type, task_query::EnumFilterValue<task_query::ResourceType>)   \
    X(resource_id, task_query::EnumFilterValue<std::string>)                  \
    X(node_id, task_query::EnumFilterValue<std::string>)                      \
    X(status, task_query::EnumFilterValue<task_query::TaskStatus>)            \
    X(created_at, task_query::DateTimeFilterValue)
QUELM_QUERY_RECORD(TaskResponseQuery, QUELM_TASK_RESPONSE_QUERY)
#undef QUELM_TASK_RESPONSE_QUERY

}  // namespace quelm_controller::api::schema
