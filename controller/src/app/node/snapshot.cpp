// Storing a node's full snapshot.
#include "app/node/apply.hpp"
#include "app/node/node_manager.hpp"
#include "app/node/status_text.hpp"
#include "db/repository/batch.hpp"
#include "db/repository/ct_template.hpp"
#include "db/repository/node.hpp"
#include "db/repository/ve.hpp"
#include "db/repository/ve_template.hpp"
#include "db/repository/vn.hpp"
#include "dto/compute/server_info.hpp"
#include "dto/compute/update.hpp"

#include <quelm/common/proto/compute.hpp>

#include <unordered_set>

namespace quelm_controller::app::node {

namespace {

using db::repository::Outbox;
using db::repository::ct_template::CtTemplateRepository;
using db::repository::node::NodeRepository;
using db::repository::ve::VeRepository;
using db::repository::ve_template::VeTemplateRepository;
using db::repository::vn::VnRepository;

constexpr std::string_view kTarget = "quelm_controller::app::node";

// Stands in for a missing UUID or name in the log lines only; the repositories get the update
// itself, with the field still unset.
std::string name_or_unknown(const std::optional<std::string>& value) { return value.value_or("unknown"); }

}  // namespace

// Runs as one step of a batch, either alone through store_state_to_db or for a full-state event
// among others. Nothing is returned: a failed write becomes an error line in the outbox and the
// next item is still tried.
void store_state(db::Connection& c, Outbox& out, const std::string& node_id, const protocol::State& state) {
    // 1. Server information, replaced whole.
    if (state.has_server()) {
        // A snapshot without server information skips this, so the stored one stays as it was.
        auto updated = NodeRepository::update_server(c, out, node_id, dto::compute::ServerInfo::from(state.server()));
        if (!updated) out.error(kTarget, "Failed to update server for node {}: {}", node_id, updated.error().display());
    }

    // 2. VEs and VE templates, by their template flag; nothing is deleted.
    for (const auto& ve : state.ves()) {
        dto::compute::VeUpdate update = dto::compute::VeUpdate::from(ve);
        // The caller's node id replaces whatever the conversion put there, so the rows are filed
        // under the node this call is for.
        update.node_id = node_id;
        const std::string uuid = name_or_unknown(update.uuid);
        // An unset flag counts as false, so such a VE goes to the ordinary table.
        if (update.is_template.value_or(false)) {
            auto stored = VeTemplateRepository::create_or_update(c, out, node_id, update);
            if (stored)
                out.debug(kTarget, "Stored VE template {} for node {}", uuid, node_id);
            else
                out.error(kTarget, "Failed to store VE template {} for node {}: {}", uuid, node_id,
                          stored.error().display());
        } else {
            auto stored = VeRepository::create_or_update(c, out, node_id, update);
            if (stored)
                out.debug(kTarget, "Stored VE {} for node {}", uuid, node_id);
            else
                out.error(kTarget, "Failed to store VE {} for node {}: {}", uuid, node_id, stored.error().display());
        }
    }

    // 3. Stored VNs the snapshot no longer names go, before any reported VN is written.
    std::unordered_set<std::string> reported;
    // Nameless VNs are left out of the set. If it ends up empty, the loop below removes every VN
    // stored for this node.
    for (const auto& vn : state.vns())
        if (!vn.name().empty()) reported.insert(vn.name());
    auto existing = VnRepository::get_by_node_id(c, node_id);
    // Without the stored list nothing can be judged stale, so the removal is skipped, while step 4
    // still writes the reported VNs.
    if (!existing) {
        out.error(kTarget, "Failed to get existing VNs for node {}: {}", node_id, existing.error().display());
    } else {
        for (const auto& row : *existing) {
            // With a and c stored and a and b reported, a is kept, c is deleted here, and b is
            // left to step 4.
            if (reported.count(row.name)) continue;
            const std::string& name = row.name;
            out.info(kTarget, "Removing stale VN {} from node {} (not in new state)", name, node_id);
            auto removed = VnRepository::delete_by_name_and_node(c, out, row.name, node_id);
            if (removed)
                out.debug(kTarget, "Deleted stale VN {} for node {}", name, node_id);
            else
                out.error(kTarget, "Failed to delete stale VN {} for node {}: {}", name, node_id,
                          removed.error().display());
        }
    }

    // 4. The reported VNs.
    for (const auto& vn : state.vns()) {
        dto::compute::VnUpdate update = dto::compute::VnUpdate::from(vn);
        // Must be set before the write: unlike the VE calls, this create_or_update takes no
        // separate node id, so the update alone carries it.
        update.node_id = node_id;
        const std::string name = name_or_unknown(update.name);
        auto stored = VnRepository::create_or_update(c, out, update);
        if (stored)
            out.debug(kTarget, "Stored VN {} for node {}", name, node_id);
        else
            out.error(kTarget, "Failed to store VN {} for node {}: {}", name, node_id, stored.error().display());
    }

    // 5. CT templates.
    for (const auto& item : state.ct_templates()) {
        // The message goes in as received, with no update object in between. Templates the
        // snapshot leaves out are not deleted here.
        auto stored = CtTemplateRepository::create_or_update_2(c, out, node_id, item);
        if (stored)
            out.debug(kTarget, "Stored CT template {} for node {}", item.name(), node_id);
        else
            out.error(kTarget, "Failed to store CT template {} for node {}: {}", item.name(), node_id,
                      stored.error().display());
    }

    // 6.
    out.debug(kTarget, "Stored {} VEs and {} VNs for node {}", state.ves_size(), state.vns_size(), node_id);
}

// The parameters are references that the coroutine uses while the batch runs, so the caller must
// keep all three alive until it has finished.
boost::asio::awaitable<void> NodeManager::store_state_to_db(const db::Database& db, const std::string& node_id,
                                                            const protocol::State& state) {
    // The batch may run a step more than once, so this holds no progress of its own and starts the
    // snapshot from the top each time. The step number and run kind are ignored because there is
    // only one step.
    auto pass = [&node_id, &state](db::Connection& c, Outbox& out, std::size_t, db::repository::Run) {
        store_state(c, out, node_id, state);
    };
    auto apply = db::repository::apply_batch(db, 1, pass);
    Outbox reported = co_await std::move(apply);
    // Flushed only after the batch is done, so log lines and change events do not go out ahead of
    // the rows they speak of.
    reported.flush();
}

}  // namespace quelm_controller::app::node
