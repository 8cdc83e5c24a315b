// The node operation calls and the task query.
#include "app/node/grpc_bridge.hpp"
#include "app/node/node_manager.hpp"
#include "app/node/node_text.hpp"
#include "app/node/status_text.hpp"
#include "dto/compute/to_proto.hpp"

#include <quelm/common/log.hpp>
#include <quelm/common/proto/compute.hpp>
#include <quelm/common/proto/grpc_codec.hpp>
#include <quelm/common/serde/error.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace quelm_controller::app::node {

namespace {

namespace log = quelm_common::log;
namespace proto = quelm_common::proto;
namespace compute = dto::compute;

constexpr std::string_view kTarget = "quelm_controller::app::node";
constexpr std::string_view kNoChannel = "No active gRPC channel available";

// gRPC core refuses header bytes outside the visible ASCII range (and ends the process on
// them), so only those are let through.
bool valid_header_value(std::string_view value) {
    // Space (0x20) through tilde (0x7e) pass; tabs, line breaks and the bytes of non-ASCII UTF-8
    // do not. An empty value passes, since there is no byte to refuse.
    return std::all_of(value.begin(), value.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0x20 && byte <= 0x7e;
    });
}

// An absent value prints as a bare None, while a present text is quoted inside Some(), so the text
// "None" cannot be mistaken for absence.
std::string debug_some(const std::optional<std::string>& value) {
    return value ? "Some(" + quelm_common::serde::quoted(*value) + ")" : "None";
}

template <typename T>
std::string debug_some_number(const std::optional<T>& value) {
    return value ? fmt::format("Some({})", *value) : "None";
}

std::string_view debug_name(compute::DiskMode mode) { return mode == compute::DiskMode::Image ? "Image" : "Device"; }

std::string_view debug_name(compute::IfaceMode mode) {
    switch (mode) {
        case compute::IfaceMode::Bridged: return "Bridged";
        case compute::IfaceMode::Routed: return "Routed";
        case compute::IfaceMode::Device: return "Device";
        case compute::IfaceMode::Bridge: return "Bridge";
    }
    // Reached only by a value outside the four enumerators; the switch returns for each of those.
    return "Bridged";
}

// The span of a method: its name, `task_id` and `node_id`, then the method's own fields.
// Nothing is built while INFO is off for the target.
log::Span method_span(std::string_view method, const std::optional<std::string>& task_id, const std::string& node_id,
                      std::initializer_list<log::Field> fields) {
    if (!log::enabled(log::Level::Info, kTarget)) return {};
    return log::Span::named(method, {{"task_id", debug_some(task_id)}, {"node_id", node_id}}).with(fields);
}

// The answer message of a unary call from `node_id`, or the status that stands for it.
template <typename T>
tl::expected<T, std::string> read_answer(const grpc_bridge::UnaryOutcome& outcome, std::string_view node_id,
                                         grpc::StatusCode* code = nullptr) {
    // The code is set in three stages: the call's own status first, then INTERNAL while the
    // response is checked and decoded, and OK only once a message is ready. A caller can thus tell
    // a NOT_FOUND sent as the call's status from an answer that could not be read.
    if (code) *code = outcome.status.error_code();
    if (!outcome.status.ok()) return tl::unexpected(status_text(outcome.status, outcome.metadata));
    if (code) *code = grpc::StatusCode::INTERNAL;
    // A call can end with an OK status and still carry no usable buffer; this is reported as an
    // INTERNAL failure and not handed to the decoder.
    if (!outcome.response.Valid())
        return tl::unexpected(status_text(grpc::Status(grpc::StatusCode::INTERNAL, "Missing response message.")));
    auto decoded = proto::decode_answer<T>(outcome.response);
    if (!decoded) return tl::unexpected(status_text(decoded.error()));
    // Done before the message is returned, so operations and the task query alike see only texts
    // without NULs.
    clean_node_texts(*decoded, node_id);
    if (code) *code = grpc::StatusCode::OK;
    return std::move(*decoded);
}

// One node operation: the frame every method shares.
template <typename Record>
Operation call_node(log::Span span, std::shared_ptr<ChannelSlot> slot, std::string node_id, std::string rpc,
                    std::string_view label, std::optional<std::string> task_id, Record record) {
    // This is a coroutine, so it takes the span, slot, id and record by value and owns them across
    // the wait. The label is only a view and must outlive the call; the callers below pass string
    // literals.
    log::info(span, kTarget, "Initiating gRPC req");
    // The slot is read once, when the operation runs and not when the method was called. A null
    // channel ends the operation before anything is converted or sent.
    std::shared_ptr<grpc::Channel> channel = slot->get();
    if (!channel) co_return tl::unexpected(std::string(kNoChannel));
    // A record that cannot be converted fails here with the converter's own text, without the
    // "gRPC ... failed" prefix that is put on failures of the call itself.
    auto message = compute::to_proto(record);
    if (!message) co_return tl::unexpected(std::move(message.error()));
    grpc_bridge::Metadata metadata;
    if (task_id) {
        // Checked before the call is built, so a refused id costs only this operation and nothing
        // reaches the node. Without a task id the header is left out altogether.
        if (!valid_header_value(*task_id))
            co_return tl::unexpected(std::string("Invalid task_id header value: failed to parse metadata value"));
        metadata.emplace_back("x-task-id", *task_id);
    }
    grpc::ByteBuffer request = proto::to_byte_buffer(*message);
    // The last argument is empty here, where get_task_grpc passes its query timeout: this frame
    // sets no time limit for an operation.
    auto send = grpc_bridge::unary_call(std::move(channel), std::move(rpc), std::move(request), std::move(metadata),
                                        std::nullopt);
    const grpc_bridge::UnaryOutcome outcome = co_await std::move(send);
    auto answer = read_answer<proto::TaskResponse>(outcome, node_id);
    // Puts the operation and node in front of the cause: label StartVE and node n1 give "gRPC
    // StartVE failed for node n1: " followed by the status text.
    if (!answer) co_return tl::unexpected(fmt::format("gRPC {} failed for node {}: {}", label, node_id, answer.error()));
    log::info(span, kTarget, "Successfully initiated {} via gRPC", label);
    co_return std::move(*answer);
}

}  // namespace

// The span is built before the record is handed over.
#define QUELM_NODE_CALL(method, rpc, label, ...)                                                      \
    log::Span span = method_span(method, task_id, config_.id, {__VA_ARGS__});                         \
    return call_node(std::move(span), slot_, config_.id, "/protocol.Compute/" rpc, label, std::move(task_id), \
                     std::move(record))

// The method is no coroutine itself: the macro builds the span at once, while task_id and record
// are still intact, and then moves both into call_node. That receives copies of the slot pointer
// and the node id, so the returned operation does not refer back to this manager. Here the path
// becomes "/protocol.Compute/StartVe", while "StartVE" appears only in log and error texts.
Operation NodeManager::start_ve(std::optional<std::string> task_id, compute::StartVe record) {
    QUELM_NODE_CALL("start_ve", "StartVe", "StartVE", {"ve_id", record.uuid});
}
Operation NodeManager::stop_ve(std::optional<std::string> task_id, compute::StopVe record) {
    QUELM_NODE_CALL("stop_ve", "StopVe", "StopVE", {"ve_id", record.uuid});
}
Operation NodeManager::pause_ve(std::optional<std::string> task_id, compute::PauseVe record) {
    QUELM_NODE_CALL("pause_ve", "PauseVe", "PauseVE", {"ve_id", record.uuid});
}
Operation NodeManager::suspend_ve(std::optional<std::string> task_id, compute::SuspendVe record) {
    QUELM_NODE_CALL("suspend_ve", "SuspendVe", "SuspendVE", {"ve_id", record.uuid});
}
Operation NodeManager::resume_ve(std::optional<std::string> task_id, compute::ResumeVe record) {
    QUELM_NODE_CALL("resume_ve", "ResumeVe", "ResumeVE", {"ve_id", record.uuid});
}
Operation NodeManager::reboot_ve(std::optional<std::string> task_id, compute::RebootVe record) {
    QUELM_NODE_CALL("reboot_ve", "RebootVe", "RebootVE", {"ve_id", record.uuid});
}
Operation NodeManager::restart_ve(std::optional<std::string> task_id, compute::RestartVe record) {
    QUELM_NODE_CALL("restart_ve", "RestartVe", "RestartVE", {"ve_id", record.uuid});
}
Operation NodeManager::reset_ve(std::optional<std::string> task_id, compute::ResetVe record) {
    QUELM_NODE_CALL("reset_ve", "ResetVe", "ResetVE", {"ve_id", record.uuid});
}
Operation NodeManager::delete_ve(std::optional<std::string> task_id, compute::DeleteVe record) {
    QUELM_NODE_CALL("delete_ve", "DeleteVe", "DeleteVE", {"ve_id", record.uuid});
}
// The span identifies the request by name, with its vcpus and memory; the rest of the record is
// sent but not logged by the span.
Operation NodeManager::create_ve(std::optional<std::string> task_id, compute::CreateVe record) {
    QUELM_NODE_CALL("create_ve", "CreateVe", "CreateVE", {"name", record.name}, {"vcpus", record.vcpus},
                           {"memory", record.memory});
}
// From here on the VE's id is read from ve_uuid, not uuid as in the records above, but it is still
// logged as ve_id, so one field name finds a VE's operations.
Operation NodeManager::change_ve(std::optional<std::string> task_id, compute::ChangeVe record) {
    QUELM_NODE_CALL("change_ve", "ChangeVe", "ChangeVE", {"ve_id", record.ve_uuid});
}
// The port is optional: 5000 is logged as Some(5000), a missing one as None.
Operation NodeManager::migrate_ve(std::optional<std::string> task_id, compute::MigrateVe record) {
    QUELM_NODE_CALL("migrate_ve", "MigrateVe", "MigrateVE", {"ve_id", record.ve_uuid}, {"host", record.host},
                           {"port", debug_some_number(record.port)});
}
// The mode is logged by its enumerator name, and the optional size in the same Some or None form
// as a port.
Operation NodeManager::add_ve_disk(std::optional<std::string> task_id, compute::AddVeDisk record) {
    QUELM_NODE_CALL("add_ve_disk", "AddVeDisk", "AddVeDisk", {"ve_id", record.ve_uuid},
                           {"mode", debug_name(record.mode)}, {"size", debug_some_number(record.size)});
}
Operation NodeManager::remove_ve_disk(std::optional<std::string> task_id, compute::RemoveVeDisk record) {
    QUELM_NODE_CALL("remove_ve_disk", "RemoveVeDisk", "RemoveVeDisk", {"ve_id", record.ve_uuid},
                           {"index", record.index});
}
Operation NodeManager::add_ve_iface(std::optional<std::string> task_id, compute::AddVeIface record) {
    QUELM_NODE_CALL("add_ve_iface", "AddVeIface", "AddVeIface", {"ve_id", record.ve_uuid},
                           {"mode", debug_name(record.mode)});
}
Operation NodeManager::remove_ve_iface(std::optional<std::string> task_id, compute::RemoveVeIface record) {
    QUELM_NODE_CALL("remove_ve_iface", "RemoveVeIface", "RemoveVeIface", {"ve_id", record.ve_uuid},
                           {"index", record.index});
}
// Networks are identified by name, so this span and that of delete_vn carry vn_name in place of
// ve_id.
Operation NodeManager::create_vn(std::optional<std::string> task_id, compute::CreateVn record) {
    QUELM_NODE_CALL("create_vn", "CreateVn", "CreateVN", {"vn_name", record.name}, {"kind", record.kind},
                           {"vlan_tag", record.vlan_tag});
}
Operation NodeManager::delete_vn(std::optional<std::string> task_id, compute::DeleteVn record) {
    QUELM_NODE_CALL("delete_vn", "DeleteVn", "DeleteVN", {"vn_name", record.name});
}

#undef QUELM_NODE_CALL

// Unlike the operations, this is a coroutine that reads members through this: the manager must be
// alive when the awaitable starts. The id is copied and the slot and timeout are read before the
// wait; after it only locals are used.
boost::asio::awaitable<tl::expected<proto::Task, NodeTaskError>> NodeManager::get_task_grpc(
    quelm_common::uuid::Uuid task_id) {
    const std::string uuid = task_id.to_string();
    const std::string node_id = config_.id;
    log::debug(kTarget, "Getting task {} from node {}", uuid, node_id);
    std::shared_ptr<grpc::Channel> channel = slot_->get();
    if (!channel) co_return tl::unexpected(NodeTaskError::other(std::string(kNoChannel)));
    proto::GetTaskRequest request;
    request.set_uuid(uuid);
    auto send = grpc_bridge::unary_call(std::move(channel), "/protocol.Compute/GetTask", proto::to_byte_buffer(request),
                                        {}, task_query_timeout_);
    const grpc_bridge::UnaryOutcome outcome = co_await std::move(send);
    grpc::StatusCode code = grpc::StatusCode::OK;
    auto answer = read_answer<proto::GetTaskResponse>(outcome, node_id, &code);
    if (!answer) {
        // Only a NOT_FOUND status becomes not_found. A failed connection, a timeout or an
        // unreadable answer becomes other with its text, so a caller does not take an unreachable
        // node for a missing task.
        if (code == grpc::StatusCode::NOT_FOUND) co_return tl::unexpected(NodeTaskError::not_found());
        co_return tl::unexpected(NodeTaskError::other(std::move(answer.error())));
    }
    // An OK answer without a task counts as not found too, and the check keeps mutable_task below
    // from creating an empty task and returning it as real.
    if (!answer->has_task()) co_return tl::unexpected(NodeTaskError::not_found());
    log::debug(kTarget, "Retrieved task {} from node {}", uuid, node_id);
    co_return std::move(*answer->mutable_task());
}

}  // namespace quelm_controller::app::node
