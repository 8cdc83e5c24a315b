// The node operation tasks against a real fake node agent: the engine over the database
// storage of each backend, the node registry with node n1 connected, and the launcher.
#pragma once

#include "../app/node/node_fixture.hpp"
#include "task_report.hpp"
#include "app/node/node_manager.hpp"
#include "app/node/node_service.hpp"
#include "app/state.hpp"
#include "db/repository/durable_task.hpp"
#include "db/repository/durable_task_storage.hpp"
#include "dto/compute/to_proto.hpp"

#include <google/protobuf/util/json_util.h>
#include <quelm/common/proto/compute.hpp>
#include <quelm/testing/runtime.hpp>

namespace quelm_controller::task::test {

using namespace std::chrono_literals;
namespace fake = quelm_testing::fake_node;
namespace md = db::model::durable_task;
namespace repo = db::repository::durable_task;
using app::node::test::LogCapture;
using quelm_testing::occurrences;
using app::node::test::wait_until;
using nlohmann::json;
using quelm_common::uuid::Uuid;

// A protobuf message in the fake node's JSON form.
inline json proto_json_of(const google::protobuf::Message& message) {
    google::protobuf::util::JsonPrintOptions options;
    options.preserve_proto_field_names = true;
    std::string out;
    EXPECT_TRUE(google::protobuf::util::MessageToJsonString(message, &out, options).ok());
    return json::parse(out);
}

class NodeTaskTest : public db::test::RepoTest {
protected:
    void SetUp() override {
        RepoTest::SetUp();
        auto started = fake::FakeNode::start({});
        ASSERT_TRUE(started.has_value()) << started.error();
        fake_ = std::move(*started);
        engine_ = std::make_shared<durable_tasks::engine::DurableExecutionEngine>(
            durable_tasks::engine::DurableExecutionEngine::builder(std::make_shared<repo::DbPersistentStorage>(db()))
                .with_extension(db())
                .with_extension(nodes_)
                .build());
        state_.emplace(app::AppState{config::AppConfig{}, db(), nodes_, *engine_});
        add_node("n1", fake_->port(), true);
    }
    void TearDown() override {
        // Connection tasks end before the runtime does: one may be inside a database call.
        const auto managers = nodes_.managers();
        for (const auto& m : managers) m->stop();
        for (const auto& m : managers) runtime_.run(m->wait_stopped());
        nodes_.clear();
        runtime_.stop();
        fake_.reset();
        RepoTest::TearDown();
    }

    // Stores the node's row and registers its manager; connected waits for the subscription.
    std::shared_ptr<app::node::NodeManager> add_node(const std::string& id, int port, bool connected) {
        auto node = app::node::NodeService::node_config(id, id, "http://127.0.0.1:" + std::to_string(port), true, {});
        EXPECT_TRUE(runtime_.run(db::repository::node::NodeRepository::create_or_update(db(), node)).has_value());
        auto manager = std::make_shared<app::node::NodeManager>(node, db(), engine_);
        manager->set_retry_period(100ms);
        nodes_.insert(manager);
        if (connected) {
            const auto before = fake_->subscribers().size();
            manager->connect_grpc(runtime_.context().get_executor());
            EXPECT_TRUE(fake_->wait_for_subscribers(before + 1, 5s));
            EXPECT_TRUE(wait_until([&] { return manager->get_channel() != nullptr; }));
        }
        return manager;
    }

    // Starts a task through the launcher on resource u1 of node `node`.
    Uuid launch(std::unique_ptr<durable_tasks::task::DurableTask> task, const std::string& display,
                const std::string& node = "n1", const std::string& resource = "u1") {
        auto started = runtime_.run(state_->create_and_execute_task(resource, node, std::move(task), display,
                                                                    md::ResourceType::ve, md::OperationType::start));
        EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().body.dump());
        return started ? started->instance_uuid : Uuid{};
    }

    md::Model row(const Uuid& id) {
        return runtime_.run(repo::DurableTaskRepository::get_by_task_id(db(), id)).value().value();
    }
    // The task's row once it is no longer RUNNING (or after the timeout).
    md::Model finished(const Uuid& id, std::chrono::milliseconds timeout = 5s) {
        wait_until([&] { return row(id).status != md::TaskStatus::RUNNING; }, timeout);
        return row(id);
    }
    std::optional<durable_tasks::storage::DelegatedTaskInfo> sub_task(const Uuid& task, std::uint64_t step = 0) {
        return runtime_.run(engine_->storage().get_delegated_task_by_step(task, step)).value();
    }
    std::optional<nlohmann::json> step(const Uuid& task, std::uint64_t index) {
        return runtime_.run(engine_->storage().get_step_result(task, index)).value();
    }
    // The sub-task once the node has been called for it.
    Uuid sent_sub_task(const Uuid& task) {
        EXPECT_TRUE(wait_until([&] { return step(task, 1).has_value(); }));
        auto stored = sub_task(task);
        EXPECT_TRUE(stored.has_value());
        return stored ? stored->id : Uuid{};
    }

    // Pushes a node's task-state report to the controller's subscription.
    void push_report(const Uuid& sub, int state, int result, const std::string& message) {
        EXPECT_EQ(fake_->push_event(task_report(sub.to_string(), state, result, message)), 1u);
    }

    std::size_t calls_of(const std::string& method) const {
        std::size_t n = 0;
        for (const auto& call : fake_->calls())
            if (call.method == method) ++n;
        return n;
    }

    quelm_testing::Runtime runtime_;
    std::unique_ptr<fake::FakeNode> fake_;
    app::node::NodesList nodes_;
    std::shared_ptr<durable_tasks::engine::DurableExecutionEngine> engine_;
    std::optional<app::AppState> state_;
};

}  // namespace quelm_controller::task::test
