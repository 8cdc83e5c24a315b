// Helpers shared by the endpoint modules.
#pragma once

#include "api/schema/task.hpp"
#include "db/model/durable_task.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

namespace quelm_controller::app::state {
struct AppState;
}

namespace quelm_controller::api::handler::util {

// The RUNNING tasks of one resource on `node_id` (any node when none), for the reads that
// offer "with_tasks". No statement runs when `with_tasks` is false; a database failure is
// logged and gives no list either.
boost::asio::awaitable<std::optional<std::vector<schema::TaskResponse>>> get_resource_tasks(
    const app::state::AppState& state, std::string resource_id, db::model::durable_task::ResourceType resource_type,
    std::optional<std::string> node_id, bool with_tasks);

}  // namespace quelm_controller::api::handler::util
