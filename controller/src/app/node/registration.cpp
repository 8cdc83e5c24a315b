// NodeService: a node registered or deleted while the service runs, with the registry and
// the stored rows kept in step.
#include "app/node/node_service.hpp"

#include "app/state.hpp"
#include "db/repository/ct_template.hpp"
#include "db/repository/durable_task.hpp"
#include "db/repository/node.hpp"
#include "db/repository/ve.hpp"
#include "db/repository/ve_template.hpp"
#include "db/repository/vn.hpp"

#include <durable_tasks/engine.hpp>

#include <quelm/common/log.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <string_view>

namespace quelm_controller::app::node {

namespace {

// The lines of a registration and of a deletion carry the target of the node endpoints
// that ask for them.
constexpr std::string_view kTarget = "quelm_controller::api::handler::node";
// How long a deletion waits for the runs of the node's unfinished tasks to end.
constexpr std::chrono::seconds kTaskStopWait{10};
constexpr std::chrono::milliseconds kTaskStopPoll{20};

namespace log = quelm_common::log;
using db::repository::node::NodeRepository;

// Ends the runs of the node's unfinished tasks before their rows go: each unfinished sub-task
// of theirs is completed as failed (which wakes its waiter), then the runs are awaited for a
// bounded time. Sub-tasks recorded meanwhile are caught by the next pass. Reads on `db`.
boost::asio::awaitable<tl::expected<void, db::DbError>> end_node_tasks(const state::AppState& state,
                                                                       const db::Database& db,
                                                                       const std::string& node_id) {
    using db::repository::durable_task::DurableTaskRepository;
    auto listed = co_await DurableTaskRepository::get_non_completed_task_ids_by_node(db, node_id);
    if (!listed) co_return tl::unexpected(std::move(listed.error()));
    std::vector<quelm_common::uuid::Uuid> tasks = std::move(*listed);
    if (tasks.empty()) co_return tl::expected<void, db::DbError>{};

    const std::string failure = "Node " + node_id + " was deleted";
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    const auto deadline = std::chrono::steady_clock::now() + kTaskStopWait;
    for (;;) {
        auto subs = co_await DurableTaskRepository::get_non_completed_delegated_tasks_by_node(db, node_id);
        if (!subs) co_return tl::unexpected(std::move(subs.error()));
        for (const auto& sub : *subs) {
            durable_tasks::delegated_task::DelegatedTaskOutcome outcome =
                tl::unexpected(durable_tasks::delegated_task::DelegatedTaskError::error(failure));
            // Already completed by the node or the checker: nothing left to do for it.
            auto completed = co_await state.engine.complete_delegated_task(sub, std::move(outcome));
            (void)completed;
        }
        std::erase_if(tasks, [&](const auto& id) { return !state.engine.is_running(id); });
        if (tasks.empty() || std::chrono::steady_clock::now() >= deadline) break;
        timer.expires_after(kTaskStopPoll);
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
    for (const auto& id : tasks)
        log::warn(kTarget, "Task {} of deleted node {} did not stop in time", id.to_string(), node_id);
    co_return tl::expected<void, db::DbError>{};
}

}  // namespace

boost::asio::awaitable<tl::expected<db::model::node::Model, RegistrationError>> NodeService::register_node(
    const state::AppState& state, config::NodeConfig config) {
    using Kind = RegistrationError::Kind;
    const db::Database db = state.request_db();
    auto existing = co_await NodeRepository::get_by_id(db, config.id);
    if (!existing) {
        std::string details = existing.error().display();
        log::error(kTarget, "Failed to check if node exists: {}", details);
        co_return tl::unexpected(RegistrationError{Kind::CheckFailed, std::move(details)});
    }
    if (*existing) co_return tl::unexpected(RegistrationError{Kind::AlreadyExists, {}});

    auto stored = co_await NodeRepository::create(db, config);
    if (!stored) {
        if (stored.error().kind == db::ErrorKind::UniqueViolation)
            co_return tl::unexpected(RegistrationError{Kind::AlreadyExists, {}});
        std::string details = stored.error().display();
        log::error(kTarget, "Failed to create node in database: {}", details);
        co_return tl::unexpected(RegistrationError{Kind::CreateFailed, std::move(details)});
    }

    auto manager = std::make_shared<NodeManager>(
        config, state.db, std::make_shared<durable_tasks::engine::DurableExecutionEngine>(state.engine));
    // The registry and the rows disagreed: the manager found there has ended its
    // connection task before the new one starts.
    if (const auto previous = state.nodes.get(config.id)) {
        previous->stop();
        co_await previous->wait_stopped();
    }
    const auto executor = co_await boost::asio::this_coro::executor;
    manager->connect_grpc(executor);
    state.nodes.insert(std::move(manager));
    log::info(kTarget, "Successfully createdq node: {} ({})", config.name, config.id);
    co_return std::move(*stored);
}

boost::asio::awaitable<tl::expected<DeletedRecords, DeletionError>> NodeService::delete_node(
    const state::AppState& state, const std::string& node_id) {
    using Kind = DeletionError::Kind;
    const db::Database check = state.request_db();

    auto existing = co_await NodeRepository::get_by_id(check, node_id);
    if (!existing) {
        std::string details = existing.error().display();
        log::error(kTarget, "Failed to check if node exists: {}", details);
        co_return tl::unexpected(DeletionError{Kind::CheckFailed, std::move(details)});
    }
    if (!*existing) co_return tl::unexpected(DeletionError{Kind::NotFound, {}});

    // Out of the registry at once; the connection task has ended before the rows go, so
    // nothing it stores can outlive them.
    if (auto manager = state.nodes.remove(node_id)) {
        co_await manager->disconnect();
        log::info(kTarget, "Removed node from runtime state: {}", node_id);
    } else {
        log::warn(kTarget, "Node {} was not found in runtime state", node_id);
    }

    // Each step commits on its own: a failure leaves the steps before it done.
    DeletedRecords stats;
    auto failed = [&](std::string_view what, Kind kind, const db::DbError& cause) {
        std::string details = cause.display();
        log::error(kTarget, "Failed to delete {} for node {}: {}", what, node_id, details);
        return tl::unexpected(DeletionError{kind, std::move(details)});
    };

    // The runs end first, within a bound of their own; the rows' removal then has the
    // request deadline of its own, so that the wait for the runs does not use it up.
    auto ended = co_await end_node_tasks(state, check, node_id);
    if (!ended) co_return failed("tasks", Kind::Tasks, ended.error());
    const db::Database db = state.request_db();
    auto tasks = co_await db::repository::durable_task::DurableTaskRepository::delete_by_node_id(db, node_id);
    if (!tasks) co_return failed("tasks", Kind::Tasks, tasks.error());
    stats.tasks = *tasks;
    log::info(kTarget, "Deleted {} tasks for node {}", *tasks, node_id);

    auto ves = co_await db::repository::ve::VeRepository::delete_by_node_id(db, node_id);
    if (!ves) co_return failed("VEs", Kind::Ves, ves.error());
    stats.ves = *ves;
    log::info(kTarget, "Deleted VEs for node {}", node_id);

    auto vns = co_await db::repository::vn::VnRepository::delete_by_node_id(db, node_id);
    if (!vns) co_return failed("VNs", Kind::Vns, vns.error());
    stats.vns = *vns;
    log::info(kTarget, "Deleted VNs for node {}", node_id);

    auto ve_templates = co_await db::repository::ve_template::VeTemplateRepository::delete_by_node_id(db, node_id);
    if (!ve_templates) co_return failed("VE templates", Kind::VeTemplates, ve_templates.error());
    stats.ve_templates = *ve_templates;
    log::info(kTarget, "Deleted VE templates for node {}", node_id);

    auto ct_templates = co_await db::repository::ct_template::CtTemplateRepository::delete_by_node_id(db, node_id);
    if (!ct_templates) co_return failed("CT templates", Kind::CtTemplates, ct_templates.error());
    stats.ct_templates = *ct_templates;
    log::info(kTarget, "Deleted CT templates for node {}", node_id);

    auto row = co_await NodeRepository::delete_by_id(db, node_id);
    if (!row) {
        std::string details = row.error().display();
        log::error(kTarget, "Failed to delete node from database: {}", details);
        co_return tl::unexpected(DeletionError{Kind::NodeRow, std::move(details)});
    }
    log::info(kTarget, "Deleted node from database: {}", node_id);

    const std::uint64_t total = stats.ves + stats.vns + stats.tasks + stats.ve_templates + stats.ct_templates;
    log::info(kTarget,
              "Successfully deleted node {} and {} related records (VEs: {}, VNs: {}, Tasks: {}, VE Templates: "
              "{}, CT Templates: {})",
              node_id, total, stats.ves, stats.vns, stats.tasks, stats.ve_templates, stats.ct_templates);
    co_return stats;
}

}  // namespace quelm_controller::app::node
