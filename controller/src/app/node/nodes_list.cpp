/*
 * Keeps node managers in one shared map, with each operation under its mutex. Results are shared
 * pointers or copies of them, so a manager taken from the map lives on while a caller holds it,
 * even after its removal.
 */
#include "app/node/nodes_list.hpp"

#include "app/node/node_manager.hpp"

namespace quelm_controller::app::node {

std::shared_ptr<NodeManager> NodesList::get(const std::string& id) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->managers.find(id);
    return it == state_->managers.end() ? nullptr : it->second;
}

std::shared_ptr<NodeManager> NodesList::insert(std::shared_ptr<NodeManager> manager) const {
    std::shared_ptr<NodeManager> replaced;
    {
        std::lock_guard lock(state_->mutex);
        // Copied before the next statement moves from manager. For a new id, operator[] makes a
        // null entry, so the exchange yields null and nothing is stopped.
        const std::string id = manager->id();
        replaced = std::exchange(state_->managers[id], std::move(manager));
    }
    // Runs after the inner scope has released the mutex, so stopping does not hold up other users
    // of the registry.
    if (replaced) replaced->stop();
    return replaced;
}

std::shared_ptr<NodeManager> NodesList::remove(const std::string& id) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->managers.find(id);
    if (it == state_->managers.end()) return nullptr;
    auto removed = std::move(it->second);
    state_->managers.erase(it);
    return removed;
}

std::vector<std::shared_ptr<NodeManager>> NodesList::managers() const {
    std::lock_guard lock(state_->mutex);
    std::vector<std::shared_ptr<NodeManager>> out;
    out.reserve(state_->managers.size());
    for (const auto& [id, manager] : state_->managers) out.push_back(manager);
    return out;
}

std::size_t NodesList::size() const {
    std::lock_guard lock(state_->mutex);
    return state_->managers.size();
}

}  // namespace quelm_controller::app::node
