// The connection task of one node: connects, subscribes to the node's state events, applies
// them, and starts over on a fixed grid when the connection or the stream is lost.
#pragma once

#include "app/node/node_manager.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <atomic>
#include <memory>
#include <string>

namespace quelm_controller::app::node {

// What the connection task owns: copies of the configuration and of the shared references.
struct ConnectionContext {
    config::NodeConfig config;
    std::shared_ptr<StatusCell> status;
    db::Database db;
    std::shared_ptr<ChannelSlot> slot;
    EngineHandle engine;
    std::chrono::milliseconds period = kConnectionRetryPeriod;
    std::shared_ptr<const std::atomic<bool>> aborted;  // set before the task is cancelled
    // The task this one replaces: awaited to its end, then its connection is forgotten.
    std::shared_ptr<class ConnectionTask> predecessor;
};

// The handle of a running connection task.
class ConnectionTask : public std::enable_shared_from_this<ConnectionTask> {
public:
    static std::shared_ptr<ConnectionTask> spawn(const boost::asio::any_io_executor& executor, ConnectionContext context);
    ~ConnectionTask();

    // Stops the task at its current wait; returns at once. It then changes nothing more.
    void abort();
    // Completes once the task has ended.
    boost::asio::awaitable<void> join();

    struct State;

private:
    explicit ConnectionTask(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

// The loop of the task; it never returns by itself.
boost::asio::awaitable<void> connection_loop_grpc(ConnectionContext context);

// One attempt: success once the stream has ended; otherwise the cause of the failure.
boost::asio::awaitable<tl::expected<void, std::string>> attempt_grpc_connection(ConnectionContext& context);

}  // namespace quelm_controller::app::node
