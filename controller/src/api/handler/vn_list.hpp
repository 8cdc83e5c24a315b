// The one list flow behind GET "/vns" and GET "/nodes/{node_id}/vns".
#pragma once

#include "api/list/pagination.hpp"
#include "api/schema/list_queries.hpp"
#include "app/state.hpp"

#include <quelm/server/message.hpp>

#include <boost/asio/awaitable.hpp>

namespace quelm_controller::api::handler::vn {

// Parses the page, counts when asked, reads the page (with the RUNNING tasks of each VN when
// asked) and answers VnsResponse; a database failure is logged and answered 500.
boost::asio::awaitable<quelm_server::Response> list_page(const app::AppState& state, const list::PaginationQuery& query,
                                                         const schema::VirtualNetworkQuery& filter, bool with_tasks);

}  // namespace quelm_controller::api::handler::vn
