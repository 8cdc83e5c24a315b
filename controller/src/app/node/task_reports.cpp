#include "app/node/task_reports.hpp"

#include "db/repository/batch.hpp"
#include "db/repository/durable_task.hpp"
#include "db/repository/durable_task_storage.hpp"
#include "db/repository/outbox.hpp"

#include <durable_tasks/engine.hpp>
#include <quelm/common/log.hpp>
#include <quelm/common/proto/compute.hpp>
#include <quelm/common/uuid.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>

namespace quelm_controller::app::node::task_reports {

namespace {

using durable_tasks::delegated_task::DelegatedTaskCheck;
using durable_tasks::delegated_task::DelegatedTaskError;
using durable_tasks::delegated_task::DelegatedTaskOutcome;
using db::repository::durable_task::DurableTaskRepository;

// The lines about the reports carry the target of the node sub-task they are about.
constexpr std::string_view kTarget = "quelm_controller::task::node_delegated_task";

constexpr int kTaskCompleted = 3;
constexpr int kTaskFailed = 4;

// The node the stored sub-task was sent to ("node_id" of its task data), when it reads.
std::optional<std::string> stored_node_of(const nlohmann::json& data) {
    const auto value = data.find("value");
    if (value == data.end() || !value->is_object()) return std::nullopt;
    const auto node = value->find("node_id");
    if (node == value->end() || !node->is_string()) return std::nullopt;
    return node->get<std::string>();
}

}  // namespace

tl::expected<DelegatedTaskCheck, std::string> parse_node_task_state(std::int32_t state, std::int32_t result,
                                                                    std::string message) {
    using Finished = DelegatedTaskCheck::Finished;
    switch (state) {
        case 1:
        case 2:
        case 5: return DelegatedTaskCheck{DelegatedTaskCheck::InProgress{}};
        case kTaskCompleted: {
            auto outcome = parse_completed_node_task(result, std::move(message));
            if (!outcome) return tl::unexpected(std::move(outcome.error()));
            return DelegatedTaskCheck{Finished{std::move(*outcome)}};
        }
        case kTaskFailed:
            return DelegatedTaskCheck{Finished{tl::unexpected(DelegatedTaskError::error(std::move(message)))}};
        case 6: return DelegatedTaskCheck{Finished{tl::unexpected(DelegatedTaskError::error("Task cancelled"))}};
        case 0: return tl::unexpected(std::string("Unknown task state: 0"));
        default: return tl::unexpected("Invalid task state: " + std::to_string(state));
    }
}

tl::expected<DelegatedTaskOutcome, std::string> parse_completed_node_task(std::int32_t result, std::string message) {
    switch (result) {
        case 1: return DelegatedTaskOutcome(nlohmann::json{{"message", std::move(message)}});
        case 2: return DelegatedTaskOutcome(tl::unexpected(DelegatedTaskError::error(std::move(message))));
        case 0: return DelegatedTaskOutcome(tl::unexpected(DelegatedTaskError::error("Unknown result")));
        case 3: return DelegatedTaskOutcome(tl::unexpected(DelegatedTaskError::error("Not found")));
        default: return tl::unexpected("Invalid task result: " + std::to_string(result));
    }
}

void TaskReports::expect(const protocol::TaskStateUpdate& update) {
    if (auto id = quelm_common::uuid::parse(update.uuid())) expected_.push_back(*id);
}

void TaskReports::read_sub_tasks(db::Connection& connection) {
    sub_tasks_.reset();
    if (expected_.empty()) return;
    auto read = DurableTaskRepository::get_delegated_tasks(connection, expected_);
    if (read) sub_tasks_ = std::move(*read);
}

std::optional<Completion> TaskReports::handle(db::Connection& connection, db::repository::Outbox& outbox,
                                              std::size_t step, const protocol::TaskStateUpdate& update) {
    messages_.erase(step);
    finishing_.erase(step);
    // 1. Only a UUID names a sub-task; anything else is dropped without a word.
    auto parsed = quelm_common::uuid::parse(update.uuid());
    if (!parsed) return std::nullopt;
    const quelm_common::uuid::Uuid id = *parsed;
    std::string uuid = update.uuid();

    // A node reports only on the sub-tasks that were sent to it.
    std::optional<nlohmann::json> data;
    std::optional<quelm_common::uuid::Uuid> parent;
    bool stored = true;
    // Whether the sub-task's outcome is stored by the time this report is applied: it was when
    // the batch began, or an earlier report of the batch brings it.
    bool finished = std::any_of(finishing_.begin(), finishing_.lower_bound(step),
                                [&id](const auto& entry) { return entry.second == id; });
    if (sub_tasks_) {
        auto found = sub_tasks_->find(id);
        stored = found != sub_tasks_->end();
        if (stored) {
            data = found->second.task_data;
            parent = found->second.parent;
            finished = finished || found->second.finished;
        }
    } else if (auto read = DurableTaskRepository::get_delegated_task_data(connection, id); read && *read) {
        data = std::move(**read);
    }
    if (data) {
        auto owner = stored_node_of(*data);
        if (owner && *owner != node_id_) {
            outbox.warn(kTarget, "Ignoring task update {} from node {}: sub-task belongs to node {}", uuid, node_id_,
                        *owner);
            return std::nullopt;
        }
    }

    // 2. The parent's message, written before any outcome is stored; a sub-task that is not
    // stored has no parent to write to, and one whose outcome is stored no longer reports.
    if (stored && !finished) messages_[step] = Message{id, parent, uuid, update.message()};

    // 3. The outcome of a finished node-side task.
    const int state = static_cast<int>(update.state());
    if (state == kTaskCompleted) {
        auto completed = parse_completed_node_task(static_cast<std::int32_t>(update.result()), update.message());
        if (!completed) {
            outbox.warn(kTarget, "Failed to parse completed node task: {}", completed.error());
            return std::nullopt;
        }
        finishing_[step] = id;
        claim(id, *completed);
        return Completion{id, std::move(uuid), std::move(*completed)};
    }
    if (state == kTaskFailed) {
        finishing_[step] = id;
        DelegatedTaskOutcome failed = tl::unexpected(DelegatedTaskError::error(update.message()));
        claim(id, failed);
        return Completion{id, std::move(uuid), std::move(failed)};
    }
    return std::nullopt;
}

void TaskReports::claim(const quelm_common::uuid::Uuid& id, const DelegatedTaskOutcome& outcome) {
    if (!engine_) return;
    // A step may run again: it keeps the claim it took.
    if (claims_.count(id)) return;
    claims_.emplace(id, Claimed{engine_->claim_completion(id), outcome, std::nullopt});
}

void TaskReports::write_messages(db::Connection& connection, db::repository::Outbox& outbox, db::repository::Run run) {
    write_parent_messages(connection, outbox, run);
    // After the messages, which are written only while the sub-task is unfinished. Inside the
    // batch's transaction, in one statement; a failed one fails the transaction, and this step
    // runs again alone, writing each outcome by itself.
    namespace repo = db::repository::durable_task;
    std::vector<repo::SubTaskOutcome> outcomes;
    for (auto& [id, claimed] : claims_) {
        claimed.written.reset();
        if (claimed.claim) outcomes.push_back({id, &claimed.outcome});
    }
    if (run == db::repository::Run::InBatch && outcomes.size() > 1) {
        if (auto written = repo::write_sub_task_outcomes(connection, outcomes)) {
            for (std::size_t i = 0; i < outcomes.size(); ++i)
                claims_.at(outcomes[i].id).written = std::move((*written)[i]);
            return;
        }
    }
    for (const auto& outcome : outcomes)
        claims_.at(outcome.id).written = repo::write_sub_task_outcome(connection, outcome.id, *outcome.outcome);
}

void TaskReports::write_parent_messages(db::Connection& connection, db::repository::Outbox& outbox,
                                        db::repository::Run run) {
    if (messages_.empty()) return;
    const bool parents_known = std::all_of(messages_.begin(), messages_.end(),
                                           [](const auto& entry) { return entry.second.parent.has_value(); });
    if (run == db::repository::Run::InBatch && parents_known) {
        std::vector<db::repository::durable_task::ParentMessage> writes;
        for (const auto& [step, message] : messages_)
            writes.push_back({*message.parent, message.sub_task, message.text});
        // A failed statement fails the batch's transaction, and this step runs again alone; a
        // failure before any statement writes the messages one by one at once.
        if (DurableTaskRepository::update_parent_task_messages(connection, writes)) return;
    }
    for (const auto& [step, message] : messages_) {
        auto written = DurableTaskRepository::update_parent_task_message_if_not_completed(connection, message.sub_task,
                                                                                          message.text);
        if (!written)
            outbox.warn(kTarget, "Failed to update parent task message for {}: {}", message.uuid,
                        written.error().display());
    }
}

boost::asio::awaitable<void> TaskReports::complete_in_engine(std::vector<Completion> completions,
                                                             db::repository::Outbox& outbox) {
    if (!engine_ || completions.empty()) co_return;
    // 4. To the engine, in step order: the claims settled with what their writes found (the
    //    stored outcome reaches its waiting step at once); a sub-task that another completion
    //    is finishing, or that an earlier report of the batch finished, is already completed.
    for (auto& completion : completions) {
        tl::expected<void, durable_tasks::engine::TaskCompletionError> answer =
            tl::unexpected(durable_tasks::engine::TaskCompletionError::already_completed());
        auto claimed = claims_.find(completion.id);
        if (claimed != claims_.end() && claimed->second.claim && claimed->second.written) {
            Claimed& mine = claimed->second;
            tl::expected<durable_tasks::storage::DelegatedCompletion, durable_tasks::Error> stored;
            if (*mine.written)
                stored = **mine.written;
            else
                stored = tl::unexpected(durable_tasks::Error(db::repository::durable_task::error_text(mine.written->error())));
            durable_tasks::engine::CompletionClaim claim = std::move(*mine.claim);
            mine.claim.reset();
            auto settle = engine_->settle_completion(std::move(claim), std::move(completion.outcome), std::move(stored));
            answer = co_await std::move(settle);
        }
        if (!answer)
            outbox.warn(kTarget, "Task {} not found in durable engine or notification failed: {}", completion.uuid,
                        answer.error().message());
        else
            outbox.debug(kTarget, "Successfully notified durable engine about task {} completion", completion.uuid);
    }
}

}  // namespace quelm_controller::app::node::task_reports
