// One node's manager: its connection settings, its live status, the slot of its gRPC channel,
// its connection task, and the node operation calls.
//
// The status and the channel slot sit behind plain mutexes that are held for one copy or one
// change, never across a wait; the connection task works on shared references to both.
#pragma once

#include "app/node/node_status.hpp"
#include "config/model.hpp"
#include "db/pool.hpp"
#include "dto/compute/records.hpp"

#include <quelm/common/uuid.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace durable_tasks::engine {
class DurableExecutionEngine;
}  // namespace durable_tasks::engine

namespace grpc {
class Channel;
}  // namespace grpc

namespace protocol {
class State;
class StateEvent;
class Task;
class TaskResponse;
}  // namespace protocol

namespace quelm_controller::app::node {

using EngineHandle = std::shared_ptr<durable_tasks::engine::DurableExecutionEngine>;

// The fixed period of the connection task's attempts.
inline constexpr std::chrono::milliseconds kConnectionRetryPeriod{10000};

struct StatusCell {
    mutable std::mutex mutex;
    NodeStatus status;

    NodeStatus copy() const {
        std::lock_guard lock(mutex);
        return status;
    }
};

struct ChannelSlot {
    mutable std::mutex mutex;
    std::shared_ptr<grpc::Channel> channel;

    std::shared_ptr<grpc::Channel> get() const {
        std::lock_guard lock(mutex);
        return channel;
    }
    void set(std::shared_ptr<grpc::Channel> value) {
        std::lock_guard lock(mutex);
        channel = std::move(value);
    }
};

class ConnectionTask;

// The failure of a query for a node-side task.
class NodeTaskError {
public:
    static NodeTaskError not_found() { return NodeTaskError(true, {}); }
    static NodeTaskError other(std::string text) { return NodeTaskError(false, std::move(text)); }

    bool is_not_found() const { return not_found_; }
    // "task not found on node", or the underlying failure's text.
    std::string message() const { return not_found_ ? "task not found on node" : text_; }

private:
    NodeTaskError(bool not_found, std::string text) : not_found_(not_found), text_(std::move(text)) {}
    bool not_found_;
    std::string text_;
};

// A node operation's answer, or its failure text.
using OperationResult = tl::expected<protocol::TaskResponse, std::string>;
using Operation = boost::asio::awaitable<OperationResult>;

class NodeManager {
public:
    // The status starts DISCONNECTED, never seen, with no attempts and the configuration's
    // `enabled`. No connection task yet.
    NodeManager(config::NodeConfig config, db::Database db, EngineHandle engine);
    // Aborts the connection task, if any.
    ~NodeManager();
    NodeManager(const NodeManager&) = delete;
    NodeManager& operator=(const NodeManager&) = delete;

    const config::NodeConfig& config() const { return config_; }
    const std::string& id() const { return config_.id; }
    NodeStatus get_status() const { return status_->copy(); }
    // The channel the slot holds now, or none.
    std::shared_ptr<grpc::Channel> get_channel() const { return slot_->get(); }

    // Starts the connection task on `executor` (aborting one that runs); nothing when the
    // node is disabled.
    void connect_grpc(const boost::asio::any_io_executor& executor);
    // Aborts the connection task and empties the channel slot; writes nothing. The task's end
    // can be awaited with wait_stopped().
    void stop();
    boost::asio::awaitable<void> wait_stopped();
    // Stops the connection task (awaiting its end), empties the slot, sets DISCONNECTED and
    // stores it in the node's row.
    boost::asio::awaitable<void> disconnect();
    // Stores the connection state the status holds now in the node's row.
    boost::asio::awaitable<void> persist_status();

    // The period of the connection task's grid; tests shorten it before connect_grpc.
    void set_retry_period(std::chrono::milliseconds period) { retry_period_ = period; }
    // The deadline of the task query (30 s); tests shorten it.
    void set_task_query_timeout(std::chrono::milliseconds timeout) { task_query_timeout_ = timeout; }

    // The node operations: one unary call each, tagged with the task id as "x-task-id".
    Operation start_ve(std::optional<std::string> task_id, dto::compute::StartVe record);
    Operation stop_ve(std::optional<std::string> task_id, dto::compute::StopVe record);
    Operation pause_ve(std::optional<std::string> task_id, dto::compute::PauseVe record);
    Operation suspend_ve(std::optional<std::string> task_id, dto::compute::SuspendVe record);
    Operation resume_ve(std::optional<std::string> task_id, dto::compute::ResumeVe record);
    Operation reboot_ve(std::optional<std::string> task_id, dto::compute::RebootVe record);
    Operation restart_ve(std::optional<std::string> task_id, dto::compute::RestartVe record);
    Operation reset_ve(std::optional<std::string> task_id, dto::compute::ResetVe record);
    Operation delete_ve(std::optional<std::string> task_id, dto::compute::DeleteVe record);
    Operation create_ve(std::optional<std::string> task_id, dto::compute::CreateVe record);
    Operation change_ve(std::optional<std::string> task_id, dto::compute::ChangeVe record);
    Operation migrate_ve(std::optional<std::string> task_id, dto::compute::MigrateVe record);
    Operation add_ve_disk(std::optional<std::string> task_id, dto::compute::AddVeDisk record);
    Operation remove_ve_disk(std::optional<std::string> task_id, dto::compute::RemoveVeDisk record);
    Operation add_ve_iface(std::optional<std::string> task_id, dto::compute::AddVeIface record);
    Operation remove_ve_iface(std::optional<std::string> task_id, dto::compute::RemoveVeIface record);
    Operation create_vn(std::optional<std::string> task_id, dto::compute::CreateVn record);
    Operation delete_vn(std::optional<std::string> task_id, dto::compute::DeleteVn record);

    // The node-side task with this id (30 s deadline).
    boost::asio::awaitable<tl::expected<protocol::Task, NodeTaskError>> get_task_grpc(quelm_common::uuid::Uuid task_id);

    // Applies state events of the node to the stored record, in stream order and together (on
    // one connection, in one transaction while nothing fails), then hands the finished
    // node-side tasks to the engine. Every failure is logged and fails its own event alone.
    static boost::asio::awaitable<void> process_grpc_state_events(std::vector<protocol::StateEvent> events,
                                                                  std::string node_id, db::Database db,
                                                                  EngineHandle engine);
    // Writes a full snapshot of the node; every failure is logged.
    static boost::asio::awaitable<void> store_state_to_db(const db::Database& db, const std::string& node_id,
                                                          const protocol::State& state);

private:
    config::NodeConfig config_;
    std::shared_ptr<StatusCell> status_;
    db::Database db_;
    std::shared_ptr<ChannelSlot> slot_;
    EngineHandle engine_;
    std::chrono::milliseconds retry_period_ = kConnectionRetryPeriod;
    std::chrono::milliseconds task_query_timeout_{30000};

    std::mutex task_mutex_;  // guards the two handles below
    std::shared_ptr<ConnectionTask> task_;
    std::shared_ptr<ConnectionTask> stopped_task_;
};

}  // namespace quelm_controller::app::node
