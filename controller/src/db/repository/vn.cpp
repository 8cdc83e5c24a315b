/*
 * Stores, reads and deletes rows of `vns`, keyed by name together with node id. An upsert updates
 * the row found under that key or inserts a new one, and turns to an update when the insert meets
 * a row that appeared in the meantime. The overloads that take a Database run the same code as
 * those that take a Connection, with `run_reporting` supplying the outbox for the writes. Events
 * are raised only after a successful write and name the VN by the stored row; the delete of a
 * whole node therefore reads its rows first.
 */
#include "db/repository/vn.hpp"

#include "api/schema/list_queries.hpp"

#include "db/event.hpp"
#include "db/repository/durable_task.hpp"
#include "db/repository/outbox.hpp"
#include "db/repository/sql.hpp"

#include <quelm/common/log.hpp>

namespace quelm_controller::db::repository::vn {

namespace {

constexpr std::string_view kTarget = "quelm_controller::db::repository::vn";
using event::Event;
using event::Operation;
using model::durable_task::ResourceType;
namespace c = condition;

using api::field::Field;
// Needs static storage, because spans over it are handed out by `sort_columns()` and held by
// `listing()`.
constexpr SortColumn kSortColumns[] = {{Field::name, "name"}, {Field::node_id, "node_id"}};

// The name alone does not identify a VN: two nodes can be asked about the same name, and only the
// row of the given node matches.
c::Condition by_name_and_node(const std::string& name, const std::string& node_id) {
    return c::and_({c::eq(c::Column("name"), Value(name)), c::eq(c::Column("node_id"), Value(node_id))});
}

using Assignments = std::vector<std::pair<std::string_view, Value>>;

// The members the update carries, in column order.
Assignments carried(const dto::compute::VnUpdate& u) {
    // `name` and `node_id` are among the assignments, but an update is reached only through a
    // lookup by these same values, so writing them does not rename or move the row.
    Assignments a;
    // Tests whether the member is set, not whether it has text: an empty string is written and
    // clears the column.
    auto text = [&](std::string_view column, const std::optional<std::string>& v) {
        if (v) a.emplace_back(column, Value(*v));
    };
    text("name", u.name);
    text("description", u.description);
    text("node_id", u.node_id);
    text("bound_mac", u.bound_mac);
    text("iface", u.iface);
    text("ipv4", u.ipv4);
    text("ipv6", u.ipv6);
    text("ipv4_dhcp", u.ipv4_dhcp);
    text("ipv6_dhcp", u.ipv6_dhcp);
    text("ipv4_mask", u.ipv4_mask);
    text("ipv6_mask", u.ipv6_mask);
    // From here on the conditions also test presence, not value. A `vlan_tag` of 0 or an `enabled`
    // of false is carried and stored; only an absent member leaves the column as it was.
    if (u.vlan_tag) a.emplace_back("vlan_tag", Value(*u.vlan_tag));
    if (u.enabled) a.emplace_back("enabled", Value(*u.enabled));
    if (u.ipv4_dhcp_enabled) a.emplace_back("ipv4_dhcp_enabled", Value(*u.ipv4_dhcp_enabled));
    if (u.ipv6_dhcp_enabled) a.emplace_back("ipv6_dhcp_enabled", Value(*u.ipv6_dhcp_enabled));
    if (u.nat_enabled) a.emplace_back("nat_enabled", Value(*u.nat_enabled));
    return a;
}

// Turns the rows that a write returns into the model. An empty result is an error, as when the row
// vanished between lookup and update. A row that does not convert is logged through the outbox and
// also fails the call, which keeps the upsert from publishing.
tl::expected<Model, DbError> returned(Outbox& outbox, tl::expected<Rows, DbError> rows) {
    if (!rows) return tl::unexpected(std::move(rows.error()));
    if (rows->empty()) return tl::unexpected(DbError::custom("None of the records are updated"));
    auto m = Model::read((*rows)[0]);
    if (!m) outbox.error(kTarget, "Failed to convert active model to model: {}", m.error().display());
    return m;
}

// Shared by the normal update and the one after a lost insert. The added timestamp means that an
// update without other members still has something to set.
tl::expected<Model, DbError> update_row(Connection& conn, Outbox& outbox, std::int64_t id, Assignments a) {
    a.emplace_back("updated_at", Value(Timestamp::now()));
    auto [text, params] = sql::update_by_id("vns", std::move(a), id, model::vn::column_list());
    return returned(outbox, conn.query(text, params));
}

// The caller must have checked that `name` and `node_id` are set, since both are dereferenced
// here. Other absent members become an empty string, 0 or false, unlike in an update, where they
// keep the stored value. With only the two keys and a `vlan_tag` of 20, the row gets tag 20, empty
// texts and four false flags.
tl::expected<Model, DbError> insert_row(Connection& conn, Outbox& outbox, const dto::compute::VnUpdate& u) {
    const auto now = Timestamp::now();
    const auto text = [](const std::optional<std::string>& v) { return Value(v.value_or("")); };
    Assignments a = {
        {"name", Value(*u.name)},
        {"description", text(u.description)},
        {"node_id", Value(*u.node_id)},
        {"bound_mac", text(u.bound_mac)},
        {"iface", text(u.iface)},
        {"ipv4", text(u.ipv4)},
        {"ipv6", text(u.ipv6)},
        {"ipv4_dhcp", text(u.ipv4_dhcp)},
        {"ipv6_dhcp", text(u.ipv6_dhcp)},
        {"ipv4_mask", text(u.ipv4_mask)},
        {"ipv6_mask", text(u.ipv6_mask)},
        {"vlan_tag", Value(u.vlan_tag.value_or(0))},
        {"enabled", Value(u.enabled.value_or(false))},
        {"ipv4_dhcp_enabled", Value(u.ipv4_dhcp_enabled.value_or(false))},
        {"ipv6_dhcp_enabled", Value(u.ipv6_dhcp_enabled.value_or(false))},
        {"nat_enabled", Value(u.nat_enabled.value_or(false))},
        {"created_at", Value(now)},
        {"updated_at", Value(now)},
    };
    // Called `sql_text` because `text` is already the lambda above.
    auto [sql_text, params] = sql::insert("vns", std::move(a), model::vn::column_list());
    return returned(outbox, conn.query(sql_text, params));
}

}  // namespace

std::span<const SortColumn> sort_columns() { return kSortColumns; }

// One static object serves all callers, so the reference stays valid after the return.
const Listing<Model>& listing() {
    static constexpr Listing<Model> kListing{"vns", &model::vn::columns, kSortColumns};
    return kListing;
}

// The node id comes from the update itself. The update is taken by value to stay alive in the
// coroutine frame while the work refers to it.
Result<Model> VnRepository::create_or_update(const Database& db, dto::compute::VnUpdate update) {
    auto work = [&](Connection& conn, Outbox& outbox) { return create_or_update(conn, outbox, update); };
    co_return co_await run_reporting(db, work);
}

tl::expected<Model, DbError> VnRepository::create_or_update(Connection& conn, Outbox& outbox,
                                                            const dto::compute::VnUpdate& update) {
    // Stays false on both update paths, including the one after a lost insert, so that those
    // publish Updated.
    bool created = false;
    auto store = [&]() -> tl::expected<Model, DbError> {
        std::optional<Model> existing;
        // The key needs both members. If one is missing, the lookup is skipped and a check below
        // returns the error for it.
        if (update.name && update.node_id) {
            auto found =
                sql::run_select_one<Model>(conn, listing().filtered(by_name_and_node(*update.name, *update.node_id)));
            if (!found) return tl::unexpected(std::move(found.error()));
            existing = std::move(*found);
        }
        if (existing) return update_row(conn, outbox, existing->id, carried(update));
        if (!update.name) return tl::unexpected(DbError::custom("name is required for new VN"));
        if (!update.node_id) return tl::unexpected(DbError::custom("node_id is required for new VN"));
        auto inserted = insert_row(conn, outbox, update);
        // Only a unique violation hints at a row stored since the lookup; other insert errors are
        // returned as they are.
        if (!inserted && inserted.error().kind == ErrorKind::UniqueViolation) {
            // A concurrent upsert stored the VN first: update its row once.
            auto raced =
                sql::run_select_one<Model>(conn, listing().filtered(by_name_and_node(*update.name, *update.node_id)));
            // If the second lookup fails or finds nothing, the caller gets the original unique
            // violation, not the outcome of the lookup. There is no further attempt.
            if (!raced || !*raced) return inserted;
            return update_row(conn, outbox, (*raced)->id, carried(update));
        }
        if (inserted) created = true;
        return inserted;
    };
    auto stored = store();
    // Reached by the insert and by both updates, so a successful upsert publishes exactly one
    // event.
    if (stored)
        outbox.publish(Event::make(created ? Operation::Created : Operation::Updated, ResourceType::vn, stored->name,
                                   stored->node_id, std::nullopt));
    return stored;
}

// An empty optional means that the node has no VN of that name; an error means that the read
// failed.
Result<std::optional<Model>> VnRepository::get_by_name_and_node(const Database& db, std::string name,
                                                                std::string node_id) {
    auto work = [&](Connection& conn) {
        return sql::run_select_one<Model>(conn, listing().filtered(by_name_and_node(name, node_id)));
    };
    co_return co_await db.run(work);
}

Result<std::vector<Model>> VnRepository::get_by_node_id(const Database& db, std::string node_id) {
    auto work = [&](Connection& conn) { return get_by_node_id(conn, node_id); };
    co_return co_await db.run(work);
}

// Takes no page and no sort order, so callers should not rely on the order of the rows. On a
// connection the caller holds, the read runs alongside the caller's other statements.
tl::expected<std::vector<Model>, DbError> VnRepository::get_by_node_id(Connection& conn, const std::string& node_id) {
    return sql::run_select<Model>(conn, listing().filtered(c::eq(c::Column("node_id"), Value(node_id))));
}

Result<void> VnRepository::delete_by_name_and_node(const Database& db, std::string name, std::string node_id) {
    auto work = [&](Connection& conn, Outbox& outbox) { return delete_by_name_and_node(conn, outbox, name, node_id); };
    co_return co_await run_reporting(db, work);
}

// Deleting a VN that does not exist succeeds without an event, so the call can be repeated. The
// row is read first to get its id for the DELETE and its name and node id for the event.
tl::expected<void, DbError> VnRepository::delete_by_name_and_node(Connection& conn, Outbox& outbox,
                                                                  const std::string& name, const std::string& node_id) {
    auto found = sql::run_select_one<Model>(conn, listing().filtered(by_name_and_node(name, node_id)));
    if (!found) return tl::unexpected(std::move(found.error()));
    if (!*found) return {};
    auto deleted = conn.execute("DELETE FROM vns WHERE id = $1", {Value((*found)->id)});
    if (!deleted) return tl::unexpected(std::move(deleted.error()));
    outbox.publish(Event::make(Operation::Deleted, ResourceType::vn, (*found)->name, (*found)->node_id, std::nullopt));
    return {};
}

Result<std::uint64_t> VnRepository::delete_by_node_id(const Database& db, std::string node_id) {
    // Declared outside the work so that the rows outlive it and can be used for the events.
    std::vector<Model> read;
    auto work = [&](Connection& conn) -> tl::expected<std::uint64_t, DbError> {
        // Has to come before the DELETE, after which the names can no longer be read.
        auto rows = sql::run_select<Model>(conn, listing().filtered(c::eq(c::Column("node_id"), Value(node_id))));
        if (!rows) return tl::unexpected(std::move(rows.error()));
        auto deleted = conn.execute("DELETE FROM vns WHERE node_id = $1", {Value(node_id)});
        // Kept only when the DELETE succeeded; on a failure the list stays empty.
        if (deleted) read = std::move(*rows);
        return deleted;
    };
    auto deleted = co_await db.run(work);
    // Publishing waits until the run is over, so a failed delete announces nothing. The events are
    // built from the rows read before: three VNs read give three Deleted events, each with its own
    // name.
    if (deleted && *deleted > 0)
        for (const auto& row : read)
            publish_db_event(Event::make(Operation::Deleted, ResourceType::vn, row.name, row.node_id, std::nullopt));
    co_return deleted;
}

Result<std::vector<WithTasks>> VnRepository::get_all_paginated_with_tasks(const Database& db, c::Condition filter,
                                                                          PaginationParams page) {
    // A page or sort that cannot form a query ends the call here, before the database is used.
    // Below, "name" is the column passed for matching tasks to a VN, where the templates pass
    // "uuid".
    auto select = get_sort_limit_query(get_filter_query(std::move(filter)), page);
    if (!select) co_return tl::unexpected(std::move(select.error()));
    co_return co_await durable_task::await_with_running_tasks<WithTasks, Model>(db, *select, "vns", "name", durable_task::ResourceType::vn);
}

// The table prefix keeps the columns distinct from same-named ones of another table in the query.
condition::Operand VnMapper::map_field(api::schema::VirtualNetworkQueryField field) {
    using F = api::schema::VirtualNetworkQueryField;
    switch (field) {
        case F::name: return condition::Column("vns.name");
        case F::node_id: return condition::Column("vns.node_id");
    }
    // Gives a value outside the two cases a defined result, the name column.
    return condition::Column("vns.name");
}

}  // namespace quelm_controller::db::repository::vn
