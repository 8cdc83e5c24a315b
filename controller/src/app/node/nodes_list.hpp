// The node registry: node id to the node's manager, shared by every handler and task.
//
// A cheap handle; copies share one map behind one mutex, held for one map operation. Callers
// take a manager's handle out and call the node after the lock is released.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace quelm_controller::app::node {

class NodeManager;

class NodesList {
public:
    NodesList() : state_(std::make_shared<State>()) {}

    std::shared_ptr<NodeManager> get(const std::string& id) const;
    // Stores the manager under its node id. A manager stored there before is stopped (its
    // connection task aborted, its channel slot emptied; nothing written) and returned.
    std::shared_ptr<NodeManager> insert(std::shared_ptr<NodeManager> manager) const;
    std::shared_ptr<NodeManager> remove(const std::string& id) const;
    // Every manager, in no particular order.
    std::vector<std::shared_ptr<NodeManager>> managers() const;
    std::size_t size() const;

private:
    struct State {
        mutable std::mutex mutex;
        std::unordered_map<std::string, std::shared_ptr<NodeManager>> managers;
    };
    std::shared_ptr<State> state_;
};

inline NodesList make_nodes_list() { return NodesList(); }

}  // namespace quelm_controller::app::node
