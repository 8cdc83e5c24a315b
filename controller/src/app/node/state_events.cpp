// Applying a node's state events to the stored record.
#include "app/node/node_manager.hpp"
#include "app/node/status_text.hpp"
#include "db/repository/ct_template.hpp"
#include "db/repository/ve.hpp"
#include "db/repository/ve_template.hpp"
#include "db/repository/vn.hpp"
#include "dto/compute/update.hpp"
#include "task/node_delegated_task.hpp"

#include <quelm/common/log.hpp>
#include <quelm/common/proto/compute.hpp>

namespace quelm_controller::app::node {

namespace {

namespace log = quelm_common::log;
namespace proto = quelm_common::proto;
using db::repository::ct_template::CtTemplateRepository;
using db::repository::ve::VeRepository;
using db::repository::ve_template::VeTemplateRepository;
using db::repository::vn::VnRepository;

constexpr std::string_view kTarget = "quelm_controller::app::node";

boost::asio::awaitable<void> ve_state_update(const db::Database& db, const std::string& node_id,
                                             const proto::VeStateUpdate& update) {
    const std::string uuid = log_text(update.uuid());
    const int number = static_cast<int>(update.state());
    log::info(kTarget, "gRPC VE state update from {}: {} -> {}", node_id, uuid, number);
    const std::string state(proto::ve_state_text(number));
    auto write = VeRepository::update_state(db, node_id, update.uuid(), state);
    auto written = co_await std::move(write);
    if (!written)
        log::error(kTarget, "Failed to update VE state for {} on node {}: {}", uuid, node_id, written.error().display());
    else
        log::info(kTarget, "Updated VE {} state to {} on node {}", uuid, state, node_id);
}

boost::asio::awaitable<void> delete_ve_row(const db::Database& db, const std::string& node_id, const std::string& uuid) {
    auto remove = VeRepository::delete_by_uuid_and_node_id(db, uuid, node_id);
    auto removed = co_await std::move(remove);
    if (removed)
        log::info(kTarget, "Deleted VE {} for node {}", log_text(uuid), node_id);
    else
        log::error(kTarget, "Failed to delete VE {} for node {}: {}", log_text(uuid), node_id, removed.error().display());
}

boost::asio::awaitable<void> delete_ve_template_row(const db::Database& db, const std::string& node_id,
                                                    const std::string& uuid) {
    auto remove = VeTemplateRepository::delete_by_uuid_and_node_id(db, uuid, node_id);
    auto removed = co_await std::move(remove);
    if (removed)
        log::info(kTarget, "Deleted VE template {} for node {}", log_text(uuid), node_id);
    else
        log::error(kTarget, "Failed to delete VE template {} for node {}: {}", log_text(uuid), node_id,
                   removed.error().display());
}

// One VE report: stored in the table its template flag names, removed from the other one.
boost::asio::awaitable<void> ve_report(const db::Database& db, const std::string& node_id, const proto::Ve& ve) {
    const std::string uuid = log_text(ve.uuid());
    log::info(kTarget, "gRPC VE config update from {}: {}", node_id, uuid);
    dto::compute::VeUpdate update = dto::compute::VeUpdate::from(ve);
    update.node_id = node_id;
    if (update.is_template.value_or(false)) {
        auto store = VeTemplateRepository::create_or_update(db, node_id, std::move(update));
        auto stored = co_await std::move(store);
        if (!stored)
            log::error(kTarget, "Failed to store VE template {} for node {}: {}", uuid, node_id, stored.error().display());
        else
            log::info(kTarget, "Stored VE template {} for node {}", uuid, node_id);
        co_await delete_ve_row(db, node_id, ve.uuid());
    } else {
        auto store = VeRepository::create_or_update(db, node_id, std::move(update));
        auto stored = co_await std::move(store);
        if (!stored)
            log::error(kTarget, "Failed to store VE {} for node {}: {}", uuid, node_id, stored.error().display());
        else
            log::info(kTarget, "Stored VE {} for node {}", uuid, node_id);
        co_await delete_ve_template_row(db, node_id, ve.uuid());
    }
}

boost::asio::awaitable<void> vn_report(const db::Database& db, const std::string& node_id, const proto::Vn& vn) {
    const std::string name = log_text(vn.name());
    log::info(kTarget, "gRPC VN update from {}: {}", node_id, name);
    dto::compute::VnUpdate update = dto::compute::VnUpdate::from(vn);
    update.node_id = node_id;
    auto store = VnRepository::create_or_update(db, std::move(update));
    auto stored = co_await std::move(store);
    if (!stored)
        log::error(kTarget, "Failed to store VN {} for node {}: {}", name, node_id, stored.error().display());
    else
        log::info(kTarget, "Stored VN {} for node {}", name, node_id);
}

boost::asio::awaitable<void> vn_delete(const db::Database& db, const std::string& node_id, const std::string& name) {
    log::info(kTarget, "gRPC VN delete from {}: {}", node_id, log_text(name));
    auto remove = VnRepository::delete_by_name_and_node(db, name, node_id);
    auto removed = co_await std::move(remove);
    if (removed)
        log::info(kTarget, "Deleted VN {} for node {}", log_text(name), node_id);
    else
        log::error(kTarget, "Failed to delete VN {} for node {}: {}", log_text(name), node_id, removed.error().display());
}

boost::asio::awaitable<void> ct_template_list(const db::Database& db, const std::string& node_id,
                                              const proto::CtTemplateList& list) {
    log::info(kTarget, "gRPC CT template list from {}: {} templates", node_id, list.items_size());
    for (const auto& item : list.items()) {
        auto store = CtTemplateRepository::create_or_update(db, node_id, item);
        auto stored = co_await std::move(store);
        if (!stored)
            log::error(kTarget, "Failed to store CT template {} for node {}: {}", log_text(item.name()), node_id,
                       stored.error().display());
        else
            log::debug(kTarget, "Stored CT template {} for node {}", log_text(item.name()), node_id);
    }
}

void event_without_data(const std::string& node_id, const std::string& event_type) {
    if (event_type == "server_disconnected")
        log::warn(kTarget, "gRPC Server disconnected event from {}", node_id);
    else if (event_type == "ves_list_updated" || event_type == "vns_list_updated")
        log::info(kTarget, "gRPC {} from {}", event_type, node_id);
    else
        log::debug(kTarget, "gRPC Event without data from {}: {}", node_id, log_text(event_type));
}

}  // namespace

boost::asio::awaitable<void> NodeManager::process_grpc_state_event(proto::StateEvent event, std::string node_id,
                                                                   db::Database db, EngineHandle engine) {
    log::debug(kTarget, "Processing gRPC StateEvent: {} for node {}", log_text(event.event_type()), node_id);
    switch (event.event_data_case()) {
        case proto::StateEvent::EVENT_DATA_NOT_SET:
            event_without_data(node_id, event.event_type());
            break;
        case proto::StateEvent::kVeStateUpdate:
            co_await ve_state_update(db, node_id, event.ve_state_update());
            break;
        case proto::StateEvent::kTaskStateUpdate: {
            const auto& update = event.task_state_update();
            log::info(kTarget, "gRPC Task update from {}: {} -> {} (Result: {}, Message: {})", node_id,
                      log_text(update.uuid()), static_cast<int>(update.state()), static_cast<int>(update.result()),
                      log_text(update.message()));
            auto handle = task::node_delegated_task::handle_task_state_update(db, engine, node_id,
                                                                              std::move(*event.mutable_task_state_update()));
            co_await std::move(handle);
            break;
        }
        case proto::StateEvent::kVe:
            co_await ve_report(db, node_id, event.ve());
            break;
        case proto::StateEvent::kVn:
            co_await vn_report(db, node_id, event.vn());
            break;
        case proto::StateEvent::kState:
            log::info(kTarget, "gRPC Full state update from {}", node_id);
            co_await store_state_to_db(db, node_id, event.state());
            break;
        case proto::StateEvent::kVeDelete: {
            const std::string& uuid = event.ve_delete().uuid();
            log::info(kTarget, "gRPC VE delete from {}: {}", node_id, log_text(uuid));
            co_await delete_ve_row(db, node_id, uuid);
            co_await delete_ve_template_row(db, node_id, uuid);
            break;
        }
        case proto::StateEvent::kCtTemplateList:
            co_await ct_template_list(db, node_id, event.ct_template_list());
            break;
        case proto::StateEvent::kVnDelete:
            co_await vn_delete(db, node_id, event.vn_delete().name());
            break;
    }
}

}  // namespace quelm_controller::app::node
