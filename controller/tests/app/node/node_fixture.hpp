// Node managers against a real fake node agent and a migrated database of each backend, with
// the coroutines run by a small runtime of their own and the log captured on demand.
#pragma once

#include "../../repo_fixture.hpp"
#include "app/node/node_manager.hpp"
#include "app/node/node_service.hpp"
#include "app/node/nodes_list.hpp"
#include "db/repository/node.hpp"

#include <quelm/common/log.hpp>
#include <quelm/common/proto/compute.hpp>
#include <quelm/testing/fake_node.hpp>
#include <quelm/testing/log_capture.hpp>
#include <quelm/testing/support.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quelm_controller::app::node::test {

using namespace std::chrono_literals;
namespace fake = quelm_testing::fake_node;

// The log from construction until text(), by default the controller's lines down to DEBUG.
class LogCapture : public quelm_testing::LogCapture {
public:
    explicit LogCapture(const std::string& filter = "quelm_controller=debug") : quelm_testing::LogCapture(filter) {}
};

using quelm_testing::occurrences;

inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class NodeTest : public db::test::RepoTest {
protected:
    void SetUp() override {
        RepoTest::SetUp();
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    void TearDown() override {
        managers_.clear();
        work_.reset();
        for (auto& t : threads_) t.join();
        RepoTest::TearDown();
    }

    boost::asio::any_io_executor executor() { return io_.get_executor(); }

    // Runs one coroutine on the runtime and waits for its result.
    template <typename T>
    T await(boost::asio::awaitable<T> work) {
        return boost::asio::co_spawn(io_, std::move(work), boost::asio::use_future).get();
    }

    std::unique_ptr<fake::FakeNode> start_fake(fake::Options options = {}) {
        auto node = fake::FakeNode::start(options);
        if (!node) throw std::runtime_error(node.error());
        return std::move(*node);
    }

    static std::string plain_url(int port) { return "http://127.0.0.1:" + std::to_string(port); }

    // Stores the node's row and makes its manager (kept until the test ends).
    std::shared_ptr<NodeManager> manager(const std::string& id, const std::string& url, bool enabled = true,
                                         config::TlsConfig tls = {}, const std::string& name = {}) {
        auto node = NodeService::node_config(id, name.empty() ? id : name, url, enabled, tls);
        auto stored = await(db::repository::node::NodeRepository::create_or_update(db(), node));
        EXPECT_TRUE(stored.has_value());
        auto made = std::make_shared<NodeManager>(node, db(), nullptr);
        managers_.push_back(made);
        return made;
    }

    // The stored connection state of a node.
    std::string stored_state(const std::string& id) {
        auto row = await(db::repository::node::NodeRepository::get_by_id(db(), id));
        if (!row || !*row) return "none";
        return std::string(db::model::node::text((*row)->connection_state));
    }

    // Connects the manager and waits until the fake node has `subscribers` subscribers.
    void connect(NodeManager& m, fake::FakeNode& node, std::size_t subscribers = 1) {
        m.connect_grpc(executor());
        ASSERT_TRUE(node.wait_for_subscribers(subscribers, 5s));
        ASSERT_TRUE(wait_until([&] { return m.get_status().connection_state == NodeConnectionState::connected(); }));
    }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
    std::vector<std::thread> threads_;
    std::vector<std::shared_ptr<NodeManager>> managers_;
};

}  // namespace quelm_controller::app::node::test
