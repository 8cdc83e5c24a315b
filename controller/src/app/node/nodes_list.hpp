// The node registry: node id to the node's manager, behind one lock, shared by reference.
// It stays empty until node managers exist.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace quelm_controller::app::node {

class NodeManager;

struct NodeRegistry {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<NodeManager>> managers;
};

using NodesList = std::shared_ptr<NodeRegistry>;

inline NodesList make_nodes_list() { return std::make_shared<NodeRegistry>(); }

}  // namespace quelm_controller::app::node
