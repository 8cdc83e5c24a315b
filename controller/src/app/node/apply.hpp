// The database side of a node's state events: what they write on a connection the caller
// holds, their log lines and change events going to an outbox.
#pragma once

#include "db/connection.hpp"
#include "db/repository/outbox.hpp"

#include <string>

namespace protocol {
class State;
}  // namespace protocol

namespace quelm_controller::app::node {

// The pass of NodeManager::store_state_to_db: a full snapshot of the node, item by item.
void store_state(db::Connection& connection, db::repository::Outbox& outbox, const std::string& node_id,
                 const protocol::State& state);

}  // namespace quelm_controller::app::node
