// The built controller killed with SIGKILL at the points of a node operation and started
// again: a request recorded as sent is never sent again, one that was not is sent again with
// the same "x-task-id", and the checker finds what the node finished meanwhile.
#include "../db_async.hpp"
#include "../db_fixture.hpp"
#include "db/repository/durable_task.hpp"
#include "db/repository/durable_task_storage.hpp"
#include "migrator.hpp"
#include "task/ve.hpp"

#include <quelm/testing/fake_node.hpp>
#include <quelm/testing/support.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <thread>

namespace quelm_controller::task::test {
namespace {

using namespace std::chrono_literals;
namespace fake = quelm_testing::fake_node;
namespace md = db::model::durable_task;
namespace repo = db::repository::durable_task;
using db::test::run_coroutine;
using nlohmann::json;
using quelm_common::uuid::Uuid;

using quelm_testing::eventually_asked;

class ControllerRestart : public ::testing::TestWithParam<db::Backend> {
protected:
    void SetUp() override {
        fresh_.emplace(GetParam());
        db_.emplace(fresh_->open());
        auto migrated = db_->run_blocking([](db::Connection& c) { return migration::Migrator::up(c); });
        ASSERT_TRUE(migrated.has_value()) << migrated.error().display();
        fake::Options options;
        options.node_id = "n1";
        auto started = fake::FakeNode::start(options);
        ASSERT_TRUE(started) << started.error();
        node_ = std::move(*started);
        std::ofstream(dir_ / "c.toml") << "[listener]\ntype = \"tcp\"\naddress = \"127.0.0.1\"\nport = 0\n"
                                       << "[database]\nurl = \"" << fresh_->url()
                                       << "\"\n[durable_tasks]\ndelegated_task_check_interval_secs = 1\n"
                                       << "[[nodes]]\nid = \"n1\"\nname = \"n1\"\nurl = \"http://127.0.0.1:"
                                       << node_->port() << "\"\nenabled = true\n";
    }

    std::unique_ptr<quelm_testing::Process> start_controller() {
        quelm_testing::RunOptions run;
        run.env = {{"QUELM_LOG", "info"}};
        auto process = std::make_unique<quelm_testing::Process>(
            quelm_testing::built_program("controller/quelm-controller"),
            std::vector<std::string>{"--config", (dir_ / "c.toml").string()}, run);
        EXPECT_TRUE(process->wait_for_out("Management service listening", 30000)) << process->out() << process->err();
        return process;
    }

    std::vector<std::string> start_ve_ids() const {
        std::vector<std::string> out;
        for (const auto& call : node_->calls())
            if (call.method == "StartVe") out.push_back(call.metadata.at("x-task-id"));
        return out;
    }

    md::Model row(const Uuid& id) {
        return run_coroutine(repo::DurableTaskRepository::get_by_task_id(*db_, id)).value().value();
    }
    repo::DbPersistentStorage storage() { return repo::DbPersistentStorage(*db_); }

    quelm_testing::TempDir dir_;
    std::optional<db::test::FreshDatabase> fresh_;
    std::optional<db::Database> db_;
    std::unique_ptr<fake::FakeNode> node_;
};

TEST_P(ControllerRestart, KilledRunsResumeFromTheirRecordedSteps) {
    auto created = durable_tasks::task::create_new_task(std::make_unique<ve::StartVeTask>("n1", dto::compute::StartVe{"u1"}));
    ASSERT_TRUE(created.has_value());
    const Uuid task = created->id;
    repo::PreparedTask prepared{task, created->name, created->data};
    ASSERT_TRUE(run_coroutine(repo::DurableTaskRepository::create_task(*db_, prepared, "n1", "u1",
                                                                       md::OperationType::start, md::ResourceType::ve)));

    // 1. The node holds its answer: the request is sent, its step is not recorded.
    node_->set_answer("StartVe", fake::Answer::with_response("", 60s));
    auto first = start_controller();
    ASSERT_TRUE(eventually_asked([&] { return start_ve_ids().size() == 1; })) << first->out();
    auto store = storage();
    auto sub = run_coroutine(store.get_delegated_task_by_step(task, 0)).value();
    ASSERT_TRUE(sub.has_value());
    EXPECT_EQ(start_ve_ids()[0], sub->id.to_string());
    first->send_signal(SIGKILL);
    first->wait();
    EXPECT_FALSE(run_coroutine(store.get_step_result(task, 1)).value().has_value());

    // 2. Started again: the same sub-task id goes out again, and this time the step is recorded.
    node_->reset_answers();
    auto second = start_controller();
    ASSERT_TRUE(eventually_asked([&] { return start_ve_ids().size() == 2; })) << second->out();
    EXPECT_EQ(start_ve_ids()[1], sub->id.to_string());
    ASSERT_TRUE(eventually_asked([&] { return run_coroutine(store.get_step_result(task, 1)).value().has_value(); }));
    EXPECT_EQ(run_coroutine(store.get_step_result(task, 1)).value(), json({{"Ok", nullptr}}));
    second->send_signal(SIGKILL);
    second->wait();

    // 3. The node finishes while the controller is down; the checker finds it after the start.
    node_->set_task(sub->id.to_string(), fake::TaskAnswer{3, 1, "done"});
    auto third = start_controller();
    ASSERT_TRUE(eventually_asked([&] { return row(task).status == md::TaskStatus::COMPLETED; })) << third->out();
    EXPECT_EQ(row(task).result, json({{"Ok", {{"message", "done"}}}}));
    EXPECT_EQ(start_ve_ids().size(), 2u);

    ASSERT_TRUE(third->wait_for_signal_handler(SIGINT));
    third->send_signal(SIGINT);
    auto result = third->wait();
    // (Whether the idle checker logs its end before the runtime is dropped depends on the
    // machine's load: a stop right after the start drops it first. The stop's lines are the
    // graceful-stop test's.)
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out.find("Failed to restart durable task"), std::string::npos) << result.out;
}

// A graceful stop while runs are calling the node: the calls under way get their answers
// recorded before the node connections close, the process exits 0, and no failure is
// stored. After the next start every task ends COMPLETED and no recorded call goes out again.
TEST_P(ControllerRestart, AGracefulStopWhileRunsAreCallingTheNodeFailsNoTask) {
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal == SIGINT ? "SIGINT" : "SIGTERM");
        node_->clear_calls();
        std::vector<Uuid> tasks;
        for (int k = 0; k < 4; ++k) {
            const std::string ve = "v" + std::to_string(signal) + "-" + std::to_string(k);
            auto created =
                durable_tasks::task::create_new_task(std::make_unique<ve::StartVeTask>("n1", dto::compute::StartVe{ve}));
            ASSERT_TRUE(created.has_value());
            repo::PreparedTask prepared{created->id, created->name, created->data};
            ASSERT_TRUE(run_coroutine(repo::DurableTaskRepository::create_task(*db_, prepared, "n1", ve,
                                                                               md::OperationType::start,
                                                                               md::ResourceType::ve)));
            tasks.push_back(created->id);
        }
        // The node answers each call a while after it came: the stop finds all of them under way.
        node_->set_answer("StartVe", fake::Answer::with_response("", 1500ms));
        auto first = start_controller();
        ASSERT_TRUE(eventually_asked([&] { return start_ve_ids().size() == tasks.size(); })) << first->out();
        ASSERT_TRUE(first->wait_for_signal_handler(signal));
        first->send_signal(signal);
        auto stopped = first->wait(60000);
        EXPECT_EQ(stopped.exit_status, 0) << stopped.err;
        auto store = storage();
        std::vector<std::string> subs;
        for (const auto& task : tasks) {
            EXPECT_EQ(run_coroutine(store.get_step_result(task, 1)).value(), json({{"Ok", nullptr}})) << stopped.out;
            EXPECT_EQ(row(task).status, md::TaskStatus::RUNNING);
            auto sub = run_coroutine(store.get_delegated_task_by_step(task, 0)).value();
            ASSERT_TRUE(sub.has_value());
            subs.push_back(sub->id.to_string());
        }

        node_->reset_answers();
        for (const auto& sub : subs) node_->set_task(sub, fake::TaskAnswer{3, 1, "done"});
        auto second = start_controller();
        for (const auto& task : tasks)
            ASSERT_TRUE(eventually_asked([&] { return row(task).status == md::TaskStatus::COMPLETED; }))
                << second->out();
        auto sent = start_ve_ids();
        std::sort(sent.begin(), sent.end());
        std::sort(subs.begin(), subs.end());
        EXPECT_EQ(sent, subs);
        ASSERT_TRUE(second->wait_for_signal_handler(SIGTERM));
        second->send_signal(SIGTERM);
        EXPECT_EQ(second->wait(60000).exit_status, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, ControllerRestart, ::testing::ValuesIn(db::test::backends()), db::test::backend_name);

}  // namespace
}  // namespace quelm_controller::task::test
