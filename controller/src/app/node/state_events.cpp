// Applying a node's state events to the stored record.
//
// The events that the stream has read ahead are applied together, in stream order, on one
// pooled connection and in one transaction (db/repository/batch.hpp): a backlog waits once for
// the pool and commits once. Each event is one step of the batch, so a failing event fails
// alone, with the same log lines as when it ran by itself; the reports on node-side tasks share
// two statements for the whole batch (TaskReports). Once the rows stand, the finished node-side
// tasks go to the engine; then the batch's log lines and change events are written, so that
// whoever sees the change of an event knows that the events before it are fully applied.
#include "app/node/apply.hpp"
#include "app/node/node_manager.hpp"
#include "app/node/node_text.hpp"
#include "app/node/status_text.hpp"
#include "app/node/task_reports.hpp"
#include "db/repository/batch.hpp"
#include "db/repository/ct_template.hpp"
#include "db/repository/ve.hpp"
#include "db/repository/ve_template.hpp"
#include "db/repository/vn.hpp"
#include "dto/compute/update.hpp"

#include <quelm/common/proto/compute.hpp>

namespace quelm_controller::app::node {

namespace {

namespace proto = quelm_common::proto;
using db::Connection;
using db::repository::Outbox;
using db::repository::ct_template::CtTemplateRepository;
using db::repository::ve::VeRepository;
using db::repository::ve_template::VeTemplateRepository;
using db::repository::vn::VnRepository;
using db::repository::Run;
using task_reports::Completion;
using task_reports::TaskReports;

constexpr std::string_view kTarget = "quelm_controller::app::node";

void ve_state_update(Connection& c, Outbox& out, const std::string& node_id, const proto::VeStateUpdate& update) {
    const std::string& uuid = update.uuid();
    const int number = static_cast<int>(update.state());
    out.info(kTarget, "gRPC VE state update from {}: {} -> {}", node_id, uuid, number);
    const std::string state(proto::ve_state_text(number));
    auto written = VeRepository::update_state(c, out, node_id, update.uuid(), state);
    if (!written)
        out.error(kTarget, "Failed to update VE state for {} on node {}: {}", uuid, node_id, written.error().display());
    else
        out.info(kTarget, "Updated VE {} state to {} on node {}", uuid, state, node_id);
}

void delete_ve_row(Connection& c, Outbox& out, const std::string& node_id, const std::string& uuid) {
    auto removed = VeRepository::delete_by_uuid_and_node_id(c, out, uuid, node_id);
    if (removed)
        out.info(kTarget, "Deleted VE {} for node {}", uuid, node_id);
    else
        out.error(kTarget, "Failed to delete VE {} for node {}: {}", uuid, node_id, removed.error().display());
}

void delete_ve_template_row(Connection& c, Outbox& out, const std::string& node_id, const std::string& uuid) {
    auto removed = VeTemplateRepository::delete_by_uuid_and_node_id(c, out, uuid, node_id);
    if (removed)
        out.info(kTarget, "Deleted VE template {} for node {}", uuid, node_id);
    else
        out.error(kTarget, "Failed to delete VE template {} for node {}: {}", uuid, node_id,
                  removed.error().display());
}

// One VE report: stored in the table its template flag names, removed from the other one.
void ve_report(Connection& c, Outbox& out, const std::string& node_id, const proto::Ve& ve) {
    const std::string& uuid = ve.uuid();
    out.info(kTarget, "gRPC VE config update from {}: {}", node_id, uuid);
    dto::compute::VeUpdate update = dto::compute::VeUpdate::from(ve);
    update.node_id = node_id;
    if (update.is_template.value_or(false)) {
        auto stored = VeTemplateRepository::create_or_update(c, out, node_id, update);
        if (!stored)
            out.error(kTarget, "Failed to store VE template {} for node {}: {}", uuid, node_id, stored.error().display());
        else
            out.info(kTarget, "Stored VE template {} for node {}", uuid, node_id);
        delete_ve_row(c, out, node_id, ve.uuid());
    } else {
        auto stored = VeRepository::create_or_update(c, out, node_id, update);
        if (!stored)
            out.error(kTarget, "Failed to store VE {} for node {}: {}", uuid, node_id, stored.error().display());
        else
            out.info(kTarget, "Stored VE {} for node {}", uuid, node_id);
        delete_ve_template_row(c, out, node_id, ve.uuid());
    }
}

void vn_report(Connection& c, Outbox& out, const std::string& node_id, const proto::Vn& vn) {
    const std::string& name = vn.name();
    out.info(kTarget, "gRPC VN update from {}: {}", node_id, name);
    dto::compute::VnUpdate update = dto::compute::VnUpdate::from(vn);
    update.node_id = node_id;
    auto stored = VnRepository::create_or_update(c, out, update);
    if (!stored)
        out.error(kTarget, "Failed to store VN {} for node {}: {}", name, node_id, stored.error().display());
    else
        out.info(kTarget, "Stored VN {} for node {}", name, node_id);
}

void vn_delete(Connection& c, Outbox& out, const std::string& node_id, const std::string& name) {
    out.info(kTarget, "gRPC VN delete from {}: {}", node_id, name);
    auto removed = VnRepository::delete_by_name_and_node(c, out, name, node_id);
    if (removed)
        out.info(kTarget, "Deleted VN {} for node {}", name, node_id);
    else
        out.error(kTarget, "Failed to delete VN {} for node {}: {}", name, node_id, removed.error().display());
}

void ct_template_list(Connection& c, Outbox& out, const std::string& node_id, const proto::CtTemplateList& list) {
    out.info(kTarget, "gRPC CT template list from {}: {} templates", node_id, list.items_size());
    for (const auto& item : list.items()) {
        auto stored = CtTemplateRepository::create_or_update(c, out, node_id, item);
        if (!stored)
            out.error(kTarget, "Failed to store CT template {} for node {}: {}", item.name(), node_id,
                      stored.error().display());
        else
            out.debug(kTarget, "Stored CT template {} for node {}", item.name(), node_id);
    }
}

void event_without_data(Outbox& out, const std::string& node_id, const std::string& event_type) {
    if (event_type == "server_disconnected")
        out.warn(kTarget, "gRPC Server disconnected event from {}", node_id);
    else if (event_type == "ves_list_updated" || event_type == "vns_list_updated")
        out.info(kTarget, "gRPC {} from {}", event_type, node_id);
    else
        out.debug(kTarget, "gRPC Event without data from {}: {}", node_id, event_type);
}

// The event of step `step`, written on `c`; a finished node-side task's outcome is returned for
// the engine.
std::optional<Completion> apply_event(Connection& c, Outbox& out, const std::string& node_id,
                                      const proto::StateEvent& event, TaskReports& reports, std::size_t step) {
    out.debug(kTarget, "Processing gRPC StateEvent: {} for node {}", event.event_type(), node_id);
    switch (event.event_data_case()) {
        case proto::StateEvent::EVENT_DATA_NOT_SET:
            event_without_data(out, node_id, event.event_type());
            break;
        case proto::StateEvent::kVeStateUpdate:
            ve_state_update(c, out, node_id, event.ve_state_update());
            break;
        case proto::StateEvent::kTaskStateUpdate: {
            const auto& update = event.task_state_update();
            out.info(kTarget, "gRPC Task update from {}: {} -> {} (Result: {}, Message: {})", node_id,
                     update.uuid(), static_cast<int>(update.state()), static_cast<int>(update.result()),
                     update.message());
            return reports.handle(c, out, step, update);
        }
        case proto::StateEvent::kVe:
            ve_report(c, out, node_id, event.ve());
            break;
        case proto::StateEvent::kVn:
            vn_report(c, out, node_id, event.vn());
            break;
        case proto::StateEvent::kState:
            out.info(kTarget, "gRPC Full state update from {}", node_id);
            store_state(c, out, node_id, event.state());
            break;
        case proto::StateEvent::kVeDelete: {
            const std::string& uuid = event.ve_delete().uuid();
            out.info(kTarget, "gRPC VE delete from {}: {}", node_id, uuid);
            delete_ve_row(c, out, node_id, uuid);
            delete_ve_template_row(c, out, node_id, uuid);
            break;
        }
        case proto::StateEvent::kCtTemplateList:
            ct_template_list(c, out, node_id, event.ct_template_list());
            break;
        case proto::StateEvent::kVnDelete:
            vn_delete(c, out, node_id, event.vn_delete().name());
            break;
    }
    return std::nullopt;
}

}  // namespace

boost::asio::awaitable<void> NodeManager::process_grpc_state_events(std::vector<proto::StateEvent> events,
                                                                    std::string node_id, db::Database db,
                                                                    EngineHandle engine) {
    for (auto& event : events) clean_node_texts(event, node_id);
    TaskReports reports(node_id, engine);
    for (const auto& event : events)
        if (event.event_data_case() == proto::StateEvent::kTaskStateUpdate) reports.expect(event.task_state_update());
    // Step 0 reads the sub-tasks that the task reports name, steps 1 to n are the events, and the
    // last one writes the reports' messages. A step may run more than once (see batch.hpp); the
    // outcome of its last run is kept.
    const std::size_t count = events.size();
    std::vector<std::optional<Completion>> outcomes(count);
    auto step = [&events, &node_id, &outcomes, &reports, count](Connection& c, Outbox& out, std::size_t i, Run run) {
        if (i == 0)
            reports.read_sub_tasks(c);
        else if (i <= count)
            outcomes[i - 1] = apply_event(c, out, node_id, events[i - 1], reports, i);
        else
            reports.write_messages(c, out, run);
    };
    auto apply = db::repository::apply_batch(db, count + 2, step);
    Outbox reported = co_await std::move(apply);

    std::vector<Completion> finished;
    for (auto& outcome : outcomes)
        if (outcome) finished.push_back(std::move(*outcome));
    auto complete = reports.complete_in_engine(std::move(finished), reported);
    co_await std::move(complete);
    reported.flush();
}

}  // namespace quelm_controller::app::node
