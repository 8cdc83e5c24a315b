// A file database held under an exclusive lock for ten seconds while tasks finish: every
// statement meanwhile waits out its busy time-out and fails. Once the lock is gone no task is
// left RUNNING and every resource takes a new operation.
#include "node_task_fixture.hpp"

#include "../durable_test_tasks.hpp"
#include "../sqlite_lock.hpp"
#include "task/restart.hpp"
#include "task/ve.hpp"

#include <string>
#include <thread>
#include <vector>

namespace quelm_controller::task::test {
namespace {

using quelm_controller::test::ExclusiveLock;
using quelm_controller::test::Gate;
using quelm_controller::test::GatedTask;

class DatabaseLock : public NodeTaskTest {
protected:
    void TearDown() override {
        shutdown_.cancel();
        Gate::open() = true;
        NodeTaskTest::TearDown();
    }

    app::ShutdownToken shutdown_;
};

TEST_P(DatabaseLock, NoTaskIsLeftRunningForAResource) {
    LogCapture log("durable_tasks::engine=error");
    config::DurableTasksConfig checks;
    checks.delegated_task_check_interval_secs = 1;
    ASSERT_TRUE(runtime_.run(restart_durable_tasks(*engine_, db(), shutdown_, checks)).has_value());

    // VE operations that the node finishes a second after it is asked, within the lock: their
    // reports and the checker's polls meet it.
    fake_->set_auto_complete(1s);
    std::vector<std::pair<Uuid, std::string>> tasks;
    for (const char* ve : {"v1", "v2", "v3"})
        tasks.emplace_back(launch(std::make_unique<ve::StartVeTask>("n1", dto::compute::StartVe{ve}), "VE start", "n1", ve),
                           ve);
    for (const auto& task : tasks) sent_sub_task(task.first);
    // Tasks with nothing left but their final write when the lock begins.
    Gate::open() = false;
    const int gated_before = Gate::runs();
    for (const char* resource : {"g1", "g2"})
        tasks.emplace_back(launch(std::make_unique<GatedTask>(), "VE start", "n1", resource), resource);
    ASSERT_TRUE(wait_until([&] { return Gate::runs() == gated_before + 2; }));

    {
        ExclusiveLock lock(ExclusiveLock::file_of(database_url()));
        Gate::open() = true;
        std::this_thread::sleep_for(10s);
    }

    for (const auto& [id, resource] : tasks) {
        SCOPED_TRACE(resource);
        EXPECT_EQ(finished(id, 15s).status, md::TaskStatus::COMPLETED);
    }
    const auto unfinished = runtime_.run(repo::DurableTaskRepository::get_non_completed_delegated_tasks(db()));
    ASSERT_TRUE(unfinished.has_value());
    EXPECT_TRUE(unfinished->empty());
    // The lock did meet final writes.
    EXPECT_NE(log.so_far().find("Failed to mark task as completed: "), std::string::npos) << log.so_far();

    fake_->set_auto_complete(0ms);
    for (const auto& [id, resource] : tasks) {
        SCOPED_TRACE(resource);
        const Uuid next = launch(std::make_unique<ve::StartVeTask>("n1", dto::compute::StartVe{resource}), "VE start",
                                 "n1", resource);
        if (next != Uuid{}) {
            EXPECT_EQ(finished(next).status, md::TaskStatus::COMPLETED);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sqlite, DatabaseLock, ::testing::Values(db::Backend::Sqlite), db::test::backend_name);

}  // namespace
}  // namespace quelm_controller::task::test
