// What a node reports of the sub-tasks it runs: the states of its node-side tasks read as
// sub-task checks and outcomes, the reports within one batch of its state events, and their
// outcomes handed to the durable task engine.
#pragma once

#include "app/node/node_manager.hpp"
#include "db/pool.hpp"
#include "db/repository/durable_task.hpp"

#include <durable_tasks/delegated_task.hpp>
#include <durable_tasks/engine.hpp>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace protocol {
class TaskStateUpdate;
}  // namespace protocol

namespace quelm_controller::db::repository {
class Outbox;
enum class Run;
}  // namespace quelm_controller::db::repository

namespace quelm_controller::app::node::task_reports {

// A node task's state: 1, 2 and 5 still running; 3 completed (its result decides); 4 failed
// with the node's message; 6 "Task cancelled"; 0 "Unknown task state: 0"; any other number
// "Invalid task state: <n>".
tl::expected<durable_tasks::delegated_task::DelegatedTaskCheck, std::string> parse_node_task_state(std::int32_t state,
                                                                                                   std::int32_t result,
                                                                                                   std::string message);

// The outcome of a node-side task reported completed: result 1 the success value
// {"message": message}; 2 an Error with the message; 0 an Error "Unknown result"; 3 an Error
// "Not found"; any other number the error "Invalid task result: <n>".
tl::expected<durable_tasks::delegated_task::DelegatedTaskOutcome, std::string> parse_completed_node_task(
    std::int32_t result, std::string message);

// The outcome of a sub-task that its node reported finished, on its way to the engine.
struct Completion {
    quelm_common::uuid::Uuid id;
    std::string uuid;  // as the node reported it, ready for the log
    durable_tasks::delegated_task::DelegatedTaskOutcome outcome;
};

// A node's reports on its tasks within one batch of its state events (db/repository/batch.hpp).
// The batch's steps use it in this order: read_sub_tasks, handle() for each report, then
// write_messages. The sub-tasks that the reports name are read in one statement, and the
// messages for their parent tasks written last, in one statement inside the batch's transaction
// (one each when alone), before any outcome is stored. A report on a sub-task whose outcome is
// stored, or comes from an earlier report of the batch, keeps no message: the outcome would be
// stored by the time the report was applied on its own. Nothing else in a batch reads or writes
// the task tables, so each row ends as writing it with its report would leave it.
//
// With an engine, the finished sub-tasks' outcomes are stored by the batch too, after the
// messages: the engine's claim on each is taken when its report is handled, its write is a
// statement of the batch, and once the batch has ended complete_in_engine settles the claims.
// The first report of a batch to finish a sub-task is the one stored; a later one is answered
// as already completed.
class TaskReports {
public:
    TaskReports(std::string node_id, EngineHandle engine) : node_id_(std::move(node_id)), engine_(std::move(engine)) {}

    // Before the batch runs: a report that one of its steps will handle.
    void expect(const protocol::TaskStateUpdate& update);
    // Step: reads the sub-tasks that the expected reports name.
    void read_sub_tasks(db::Connection& connection);
    // Step `step`: one report, its log lines going to `outbox`. It is checked against its
    // sub-task and its message kept for the parent; a finished task's outcome is returned for
    // the engine (complete_in_engine). Reports naming another node's sub-task, and ids that are
    // no UUID, change nothing.
    std::optional<Completion> handle(db::Connection& connection, db::repository::Outbox& outbox, std::size_t step,
                                     const protocol::TaskStateUpdate& update);
    // Step: the kept messages, in the order of their steps, then the claimed outcomes.
    void write_messages(db::Connection& connection, db::repository::Outbox& outbox, db::repository::Run run);
    // Once the batch has ended: the engine's answers for `completions` (handle()'s, in step
    // order) go to `outbox` in that order.
    boost::asio::awaitable<void> complete_in_engine(std::vector<Completion> completions, db::repository::Outbox& outbox);

private:
    struct Message {
        quelm_common::uuid::Uuid sub_task;
        std::optional<quelm_common::uuid::Uuid> parent;  // none when the sub-tasks could not be read at once
        std::string uuid;                                // as reported, for the log
        std::string text;
    };

    // The engine's claim on a finished sub-task, taken by the first report to finish it.
    struct Claimed {
        std::optional<durable_tasks::engine::CompletionClaim> claim;  // none: the engine refused it
        durable_tasks::delegated_task::DelegatedTaskOutcome outcome;
        std::optional<tl::expected<durable_tasks::storage::DelegatedCompletion, db::DbError>> written;
    };

    void write_parent_messages(db::Connection& connection, db::repository::Outbox& outbox, db::repository::Run run);
    void claim(const quelm_common::uuid::Uuid& id, const durable_tasks::delegated_task::DelegatedTaskOutcome& outcome);

    std::string node_id_;
    EngineHandle engine_;
    std::vector<quelm_common::uuid::Uuid> expected_;
    // Read by read_sub_tasks; none before, or when that read failed (each report then reads its own).
    std::optional<std::map<quelm_common::uuid::Uuid, db::repository::durable_task::SubTask>> sub_tasks_;
    std::map<std::size_t, Message> messages_;                    // by step
    std::map<std::size_t, quelm_common::uuid::Uuid> finishing_;  // by step: the sub-task its outcome ends
    std::map<quelm_common::uuid::Uuid, Claimed> claims_;
};

}  // namespace quelm_controller::app::node::task_reports
