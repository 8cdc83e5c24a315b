// The body of every VE and VN operation task: one node call as a delegated sub-task.
//
// Step k records the sub-task (its waiter exists before anything is sent); step k + 1 sends
// the request tagged with the sub-task id, once: a stored step result is replayed without a
// call. The run then waits, without a limit, for the sub-task's outcome, which the node's
// task-state update or the delegated-task checker delivers, and ends with {"message": ...}.
#pragma once

#include "app/node/node_manager.hpp"
#include "app/node/nodes_list.hpp"
#include "task/node_delegated_task.hpp"

#include <durable_tasks/context.hpp>
#include <durable_tasks/task.hpp>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quelm_controller::task::simple_node_task {

using durable_tasks::task::TaskError;
using durable_tasks::task::TaskResult;

// A node operation method of NodeManager taking the sub-task id and the request record.
template <class Record>
using NodeOperation = app::node::Operation (app::node::NodeManager::*)(std::optional<std::string>, Record);

// How long the first run after a restart waits for its node's channel before calling.
inline constexpr std::chrono::seconds kRestartChannelWait{10};

// Runs one node operation: `operation` is called on the node's manager with the sub-task id
// and `request`. Defined for every request record of dto::compute that a task type sends.
template <class Record>
boost::asio::awaitable<TaskResult> run_simple_node_task(durable_tasks::context::TaskContext& context,
                                                        std::string node_id, std::string_view display_name,
                                                        Record request, NodeOperation<Record> operation);

}  // namespace quelm_controller::task::simple_node_task
