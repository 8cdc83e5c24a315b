// The cluster-wide VE list, whose body the per-node list runs with its node as a filter.
#pragma once

#include "api/list/pagination.hpp"
#include "api/schema/list_queries.hpp"

#include <quelm/server/message.hpp>

#include <boost/asio/awaitable.hpp>

namespace quelm_controller::app::state {
struct AppState;
}

namespace quelm_controller::api::handler::ve {

// The page of VEs passing `filter` under the list keys of `query` (the VE list
// configuration), with the count on request and each VE's running tasks when `with_tasks`:
// 200 with the list, 400 for list keys the parser refuses (before any statement), 500 when
// a statement fails (logged).
boost::asio::awaitable<quelm_server::Response> list_ves_page(const app::state::AppState& state,
                                                            list::PaginationQuery query,
                                                            schema::VirtualEnvironmentQuery filter, bool with_tasks);

// The filter parameters and the list schemas the two VE lists document.
nlohmann::json ve_filter_params();

}  // namespace quelm_controller::api::handler::ve
