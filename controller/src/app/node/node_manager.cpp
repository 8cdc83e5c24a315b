/*
 * Starts, aborts and awaits one node's connection task, and stores the resulting connection state.
 * The status cell and the channel slot are held through shared pointers that the task gets too, so
 * they stay alive while a task still holds them. The task mutex covers only the handling of the
 * task handles and is released before a wait. disconnect() ends the task first and writes the
 * state last.
 */
#include "app/node/node_manager.hpp"

#include "app/node/connection.hpp"
#include "db/repository/node.hpp"

#include <quelm/common/log.hpp>

namespace quelm_controller::app::node {

namespace {
constexpr std::string_view kTarget = "quelm_controller::app::node";
namespace log = quelm_common::log;
}  // namespace

NodeManager::NodeManager(config::NodeConfig config, db::Database db, EngineHandle engine)
    : config_(std::move(config)),
      status_(std::make_shared<StatusCell>()),
      db_(std::move(db)),
      slot_(std::make_shared<ChannelSlot>()),
      engine_(std::move(engine)) {
    // Filled without the cell's lock, since no other owner of it exists yet.
    NodeStatus& status = status_->status;
    status.id = config_.id;
    status.name = config_.name;
    status.url = config_.url;
    status.enabled = config_.enabled;
}

NodeManager::~NodeManager() {
    std::lock_guard lock(task_mutex_);
    if (task_) task_->abort();
}

void NodeManager::connect_grpc(const boost::asio::any_io_executor& executor) {
    if (!config_.enabled) return;
    std::lock_guard lock(task_mutex_);
    // The aborted task travels into its successor's context, so its handle is not lost when task_
    // is overwritten.
    std::shared_ptr<ConnectionTask> previous = std::move(task_);
    if (previous) previous->abort();
    log::info(kTarget, "Starting gRPC connection manager for node: {} at {}", config_.name, config_.url);
    task_ = ConnectionTask::spawn(
        executor, ConnectionContext{config_, status_, db_, slot_, engine_, retry_period_, nullptr, std::move(previous)});
}

void NodeManager::stop() {
    {
        std::lock_guard lock(task_mutex_);
        if (task_) {
            task_->abort();
            // Kept for wait_stopped(); a second stop() finds task_ empty and leaves this handle in
            // place.
            stopped_task_ = std::move(task_);
        }
    }
    slot_->set(nullptr);
}

boost::asio::awaitable<void> NodeManager::wait_stopped() {
    std::shared_ptr<ConnectionTask> stopped;
    {
        // The lock covers only the pointer copy: a coroutine may resume on another thread, and a
        // std::mutex must be unlocked by the thread that locked it.
        std::lock_guard lock(task_mutex_);
        stopped = stopped_task_;
    }
    if (stopped) co_await stopped->join();
}

boost::asio::awaitable<void> NodeManager::disconnect() {
    // 1. The connection task is stopped; its end is awaited, so that nothing it was about
    //    to store can land after the state stored below.
    std::shared_ptr<ConnectionTask> task;
    {
        std::lock_guard lock(task_mutex_);
        task = std::move(task_);
    }
    if (task) {
        task->abort();
        log::info(kTarget, "Connection task stopped for node: {}", config_.id);
        co_await task->join();
    }
    // 2. The channel slot.
    slot_->set(nullptr);
    log::info(kTarget, "Cleared gRPC channel for node: {}", config_.id);
    // 3. DISCONNECTED, an ERROR's text dropped.
    {
        std::lock_guard lock(status_->mutex);
        status_->status.connection_state = NodeConnectionState::disconnected();
    }
    // 4.
    co_await persist_status();
}

boost::asio::awaitable<void> NodeManager::persist_status() {
    // Works on a copy so that the status mutex is free during the query; a change made meanwhile
    // is not in this write.
    const NodeStatus status = status_->copy();
    auto store = db::repository::node::NodeRepository::update_connection_state(db_, status.id,
                                                                               status.connection_state.stored());
    auto stored = co_await std::move(store);
    // A failed write ends here as a log line; the caller goes on and the live status keeps its
    // value.
    if (!stored) log::error(kTarget, "Failed to persist node status for {}: {}", status.id, stored.error().display());
}

}  // namespace quelm_controller::app::node
