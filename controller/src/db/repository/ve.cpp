/*
 * Stores, changes, deletes and lists the rows of `ves`. The upsert, the state change and the
 * delete of a single VE exist in two forms: the one taking a Database runs the other through
 * run_reporting, which flushes the log lines and events once the work is done, while a caller that
 * passes its own connection and outbox must flush that outbox itself. The upsert collects the
 * reported members as column assignments, then updates the row found by uuid or inserts a new one
 * over defaults. Single reads share select_one, and the paginated list adds running tasks to each
 * VE.
 */
#include "db/repository/ve.hpp"

#include "api/schema/list_queries.hpp"

#include "db/event.hpp"
#include "db/repository/durable_task.hpp"
#include "db/repository/outbox.hpp"
#include "db/repository/sql.hpp"

#include <quelm/common/log.hpp>

#include <map>

namespace quelm_controller::db::repository::ve {

namespace {

constexpr std::string_view kTarget = "quelm_controller::db::repository::ve";
using event::Event;
using event::Operation;
using model::durable_task::ResourceType;
namespace c = condition;

using api::field::Field;
// The Integer kind lets a numeric cursor value through for `vcpus` and `memory`; under the default
// Text kind cursor_value would refuse it and the field would drop out of the keyset condition.
// `uuid` is treated as text here.
constexpr SortColumn kSortColumns[] = {
    {Field::name, "name"},       {Field::kind, "kind"},
    {Field::state, "state"},     {Field::uuid, "uuid"},
    {Field::node_id, "node_id"}, {Field::vcpus, "vcpus", SortColumn::Kind::Integer},
    {Field::memory, "memory", SortColumn::Kind::Integer},
};

// An empty optional means that no row matched; an error means that the query failed or the row did
// not decode.
tl::expected<std::optional<Model>, DbError> select_one(Connection& conn, const c::Condition& where) {
    return sql::run_select_one<Model>(conn, listing().filtered(where));
}

c::Condition by_uuid(const std::string& uuid) { return c::eq(c::Column("uuid"), Value(uuid)); }
c::Condition by_uuid_and_node(const std::string& uuid, const std::string& node_id) {
    return c::and_({by_uuid(uuid), c::eq(c::Column("node_id"), Value(node_id))});
}

// The columns an upsert writes, in column order, with their values.
struct Assignments {
    // The names are views, so they must outlive the list; the callers pass literals. Nothing here
    // merges duplicates, and PostgreSQL refuses an UPDATE that sets a column twice, so add each
    // column once.
    std::vector<std::pair<std::string_view, Value>> set;
    void add(std::string_view column, Value value) { set.emplace_back(column, std::move(value)); }
};

// An absent member adds no assignment, so an update keeps the stored value and an insert falls
// back to its default where it has one. An update carrying only state and memory gives two
// assignments. `extra` is left to extra_json, because its conversion may fail without failing the
// upsert.
void carried(Assignments& a, const dto::compute::VeUpdate& u) {
    if (u.node_id) a.add("node_id", *u.node_id);
    if (u.uuid) a.add("uuid", *u.uuid);
    if (u.name) a.add("name", *u.name);
    if (u.kind) a.add("kind", *u.kind);
    if (u.state) a.add("state", *u.state);
    if (u.vcpus) a.add("vcpus", static_cast<std::int64_t>(*u.vcpus));
    if (u.memory) a.add("memory", static_cast<std::int64_t>(*u.memory));
    if (u.disks) a.add("disks", u.disks->dump());
    if (u.cdroms) a.add("cdroms", u.cdroms->dump());
    if (u.ifaces) a.add("ifaces", u.ifaces->dump());
    if (u.is_template) a.add("is_template", *u.is_template);
    if (u.hostname) a.add("hostname", *u.hostname);
    if (u.description) a.add("description", *u.description);
    if (u.os_distro) a.add("os_distro", *u.os_distro);
}

// Gives nullopt both when nothing was reported and when serializing threw. Either way an existing
// row keeps its `extra` and a new one stores "{}".
std::optional<std::string> extra_json(Outbox& outbox, const dto::compute::VeUpdate& u) {
    if (!u.extra) return std::nullopt;
    try {
        auto value = u.extra->to_json();
        outbox.info(kTarget, "VE extra: {}", value.dump());
        return value.dump();
    } catch (const std::exception& e) {
        outbox.warn(kTarget, "Failed to serialize VE extra: {}", e.what());
        return std::nullopt;
    }
}

tl::expected<Model, DbError> returned(Outbox& outbox, tl::expected<Rows, DbError> rows) {
    if (!rows) return tl::unexpected(std::move(rows.error()));
    // An UPDATE returns no row when its id is gone, for instance when the VE was deleted after the
    // lookup.
    if (rows->empty()) return tl::unexpected(DbError::custom("None of the records are updated"));
    auto m = Model::read((*rows)[0]);
    if (!m) outbox.error(kTarget, "Failed to convert active model to model: {}", m.error().display());
    return m;
}

tl::expected<Model, DbError> update_row(Connection& conn, Outbox& outbox, std::int64_t id, Assignments a) {
    // Besides stamping the row, this keeps the SET list from being empty when the update carried
    // nothing. With only a state reported, the text is UPDATE ves SET state = $1, updated_at = $2
    // WHERE id = $3, followed by RETURNING and the model's columns.
    a.add("updated_at", Timestamp::now());
    auto [text, params] = sql::update_by_id("ves", std::move(a.set), id, model::ve::column_list());
    return returned(outbox, conn.query(text, params));
}

tl::expected<Model, DbError> insert_row(Connection& conn, Outbox& outbox, Assignments carried_values,
                                        const std::optional<std::string>& extra) {
    // A new row starts from the defaults; the update's members replace them.
    std::map<std::string_view, Value> row = {
        {"name", Value("Unknown VE")}, {"kind", Value("unknown")},     {"state", Value("unknown")},
        {"vcpus", Value(0)},           {"memory", Value(0)},            {"disks", Value("[]")},
        {"cdroms", Value("[]")},       {"ifaces", Value("[]")},         {"is_template", Value(false)},
        {"os_distro", Value("")},      {"extra", Value(extra.value_or("{}"))},
    };
    // Replaces a default, or adds a column that has none, such as `uuid` and `node_id`. The
    // timestamps are set afterwards, both from one reading of the clock, so they are equal on a
    // new row.
    for (auto& [column, value] : carried_values.set) row[column] = std::move(value);
    const auto now = Timestamp::now();
    row["created_at"] = Value(now);
    row["updated_at"] = Value(now);
    std::vector<std::pair<std::string_view, Value>> values;
    // The map is ordered by name, so walking columns() puts the values back into the model's
    // column order.
    for (const auto& column : model::ve::columns()) {
        auto it = row.find(column.str());
        // hostname or description not reported: left out, and the database refuses the row
        if (it != row.end()) values.emplace_back(column.str(), std::move(it->second));
    }
    auto [text, params] = sql::insert("ves", std::move(values), model::ve::column_list());
    return returned(outbox, conn.query(text, params));
}

}  // namespace

std::span<const SortColumn> sort_columns() { return kSortColumns; }

const Listing<Model>& listing() {
    // Static, because callers receive a reference that must stay valid after the call.
    static constexpr Listing<Model> kListing{"ves", &model::ve::columns, kSortColumns};
    return kListing;
}

// The arguments are taken by value so that they live in the coroutine frame while `work`, which
// captures them by reference, runs on a database thread. The other awaited operations here rely on
// the same.
Result<Model> VeRepository::create_or_update(const Database& db, std::string node_id, dto::compute::VeUpdate update) {
    auto work = [&](Connection& conn, Outbox& outbox) { return create_or_update(conn, outbox, node_id, update); };
    co_return co_await run_reporting(db, work);
}

// The `node_id` argument goes only into the events; the column is written from `update.node_id`. A
// failed upsert publishes no event, but the log lines it made stay in the outbox.
tl::expected<Model, DbError> VeRepository::create_or_update(Connection& conn, Outbox& outbox, const std::string& node_id,
                                                            const dto::compute::VeUpdate& update) {
    const auto extra = extra_json(outbox, update);
    // Set only after an insert succeeds, so the update that follows a lost race is reported as
    // Updated.
    bool created = false;
    auto store = [&]() -> tl::expected<Model, DbError> {
        std::optional<Model> existing;
        if (update.uuid) {
            // Looked up by uuid alone, so a VE stored under another node is found too, and a
            // reported node_id then replaces the stored one.
            auto found = select_one(conn, by_uuid(*update.uuid));
            if (!found) return tl::unexpected(std::move(found.error()));
            existing = std::move(*found);
        }
        Assignments a;
        carried(a, update);
        if (existing) {
            if (extra) a.add("extra", *extra);
            return update_row(conn, outbox, existing->id, std::move(a));
        }
        // Without a uuid no lookup took place, so such an update always ends here, even if the VE
        // is already stored.
        if (!update.uuid) return tl::unexpected(DbError::custom("UUID is required for new VE"));
        if (!update.node_id) return tl::unexpected(DbError::custom("node_id is required for new VE"));
        // `a` is passed as a copy, because the race branch below still needs its values.
        auto inserted = insert_row(conn, outbox, a, extra);
        if (!inserted && inserted.error().kind == ErrorKind::UniqueViolation) {
            // A concurrent upsert stored the VE first: update its row once.
            auto raced = select_one(conn, by_uuid(*update.uuid));
            // If the lookup fails or finds nothing, the unique violation itself is returned, not
            // the lookup's outcome.
            if (!raced || !*raced) return inserted;
            if (extra) a.add("extra", *extra);
            return update_row(conn, outbox, (*raced)->id, std::move(a));
        }
        if (inserted) created = true;
        return inserted;
    };
    auto stored = store();
    if (stored) {
        outbox.publish(Event::make(created ? Operation::Created : Operation::Updated, ResourceType::ve, stored->uuid,
                                   node_id, std::nullopt));
        // Follows every successful upsert, whether or not the state was reported or changed, and
        // carries the state read back from the row.
        outbox.publish(Event::make(Operation::StateUpdated, ResourceType::ve, stored->uuid, node_id, std::nullopt)
                           .extend(event::StateUpdate{stored->state}));
    }
    return stored;
}

Result<bool> VeRepository::update_state(const Database& db, std::string node_id, std::string uuid, std::string state) {
    auto work = [&](Connection& conn, Outbox& outbox) { return update_state(conn, outbox, node_id, uuid, state); };
    co_return co_await run_reporting(db, work);
}

tl::expected<bool, DbError> VeRepository::update_state(Connection& conn, Outbox& outbox, const std::string& node_id,
                                                       const std::string& uuid, const std::string& state) {
    // (node_id, uuid) is unique: the UPDATE touches the one row a lookup would find, and
    // reads or decodes nothing else of it.
    auto updated = conn.execute("UPDATE ves SET state = $1, updated_at = $2 WHERE uuid = $3 AND node_id = $4",
                                {Value(state), Value(Timestamp::now()), Value(uuid), Value(node_id)});
    if (!updated) return tl::unexpected(std::move(updated.error()));
    // No such VE on this node is an ordinary answer, false, and publishes nothing.
    if (*updated == 0) return false;
    // The count shows that a row matched, not that its state differed, so writing the same state
    // again publishes the event again.
    outbox.publish(Event::make(Operation::StateUpdated, ResourceType::ve, uuid, node_id, std::nullopt)
                       .extend(event::StateUpdate{state}));
    return true;
}

Result<std::optional<Model>> VeRepository::get_by_uuid(const Database& db, std::string uuid) {
    // Reads have nothing to log or publish, so they use Database::run directly, without an outbox.
    auto work = [&](Connection& conn) { return select_one(conn, by_uuid(uuid)); };
    co_return co_await db.run(work);
}

Result<std::optional<Model>> VeRepository::get_by_uuid_and_node_id(const Database& db, std::string uuid,
                                                                   std::string node_id) {
    auto work = [&](Connection& conn) { return select_one(conn, by_uuid_and_node(uuid, node_id)); };
    co_return co_await db.run(work);
}

Result<std::uint64_t> VeRepository::delete_by_uuid_and_node_id(const Database& db, std::string uuid,
                                                               std::string node_id) {
    auto work = [&](Connection& conn, Outbox& outbox) { return delete_by_uuid_and_node_id(conn, outbox, uuid, node_id); };
    co_return co_await run_reporting(db, work);
}

tl::expected<std::uint64_t, DbError> VeRepository::delete_by_uuid_and_node_id(Connection& conn, Outbox& outbox,
                                                                              const std::string& uuid,
                                                                              const std::string& node_id) {
    // A lookup that fails, also because the row does not decode, returns before the DELETE, so
    // nothing is removed.
    auto found = select_one(conn, by_uuid(uuid));
    if (!found) return tl::unexpected(std::move(found.error()));
    auto deleted = conn.execute("DELETE FROM ves WHERE uuid = $1 AND node_id = $2", {Value(uuid), Value(node_id)});
    // The event needs both a row seen by the lookup and a row removed. A uuid stored under another
    // node is found but not deleted: the result is 0, with no event.
    if (deleted && *deleted > 0 && found->has_value())
        outbox.publish(Event::make(Operation::Deleted, ResourceType::ve, uuid, node_id, std::nullopt));
    return deleted;
}

Result<std::uint64_t> VeRepository::delete_by_node_id(const Database& db, std::string node_id) {
    // This work takes no outbox: the number of removed rows is all it reports, and no Deleted
    // event is published for them.
    auto work = [&](Connection& conn) { return conn.execute("DELETE FROM ves WHERE node_id = $1", {Value(node_id)}); };
    co_return co_await db.run(work);
}

Result<std::vector<WithTasks>> VeRepository::get_all_paginated_with_tasks(const Database& db, c::Condition filter,
                                                                          PaginationParams page) {
    auto select = get_sort_limit_query(get_filter_query(std::move(filter)), page);
    // A page that cannot be turned into a select returns its error before any query runs.
    if (!select) co_return tl::unexpected(std::move(select.error()));
    co_return co_await durable_task::await_with_running_tasks<WithTasks, Model>(db, *select, "ves", "uuid", durable_task::ResourceType::ve);
}

// Qualified with the table name, so a filter stays unambiguous in a statement that also names
// another table with a column such as `name` or `state`.
condition::Operand VeMapper::map_field(api::schema::VirtualEnvironmentQueryField field) {
    using F = api::schema::VirtualEnvironmentQueryField;
    switch (field) {
        case F::name: return condition::Column("ves.name");
        case F::kind: return condition::Column("ves.kind");
        case F::state: return condition::Column("ves.state");
        case F::node_id: return condition::Column("ves.node_id");
        case F::os_distro: return condition::Column("ves.os_distro");
    }
    // Only a value outside the enumerators above gets here.
    return condition::Column("ves.name");
}

}  // namespace quelm_controller::db::repository::ve
