/*
 * Stores the configured nodes in the nodes table and announces changes to them as events. Each
 * operation wraps its SQL in a lambda that runs on a connection lent by Database::run, and sets
 * flags in the enclosing coroutine to tell what happened. The event goes out only after run has
 * returned successfully, so a failed statement announces nothing. The server update differs: it
 * puts its event in an outbox and can also run on a connection the caller already holds.
 */
#include "db/repository/node.hpp"

#include "api/schema/list_queries.hpp"

#include "db/event.hpp"
#include "db/repository/outbox.hpp"
#include "db/repository/sql.hpp"

#include <quelm/common/log.hpp>

namespace quelm_controller::db::repository::node {

namespace {

constexpr std::string_view kTarget = "quelm_controller::db::repository::node";

using event::Event;
using event::Operation;
using model::durable_task::ResourceType;

// The event identifies the node by its node_id text, not by the numeric row id that the UPDATE and
// DELETE statements use.
void publish(Operation operation, const std::string& node_id) {
    publish_db_event(Event::make(operation, ResourceType::node, node_id, std::nullopt, std::nullopt));
}

std::string select_by_node_id(Backend b) {
    return "SELECT " + std::string(model::node::select_columns(b)) + " FROM nodes WHERE node_id = $1 LIMIT 1";
}

// Three outcomes: an error when the query or the reading of the row fails, an empty optional when
// no row has this node_id, otherwise the row. Callers have to test both layers.
tl::expected<std::optional<Model>, DbError> read_one(Connection& c, const std::string& node_id) {
    auto rows = c.query(select_by_node_id(c.backend()), {Value(node_id)});
    if (!rows) return tl::unexpected(std::move(rows.error()));
    if (rows->empty()) return std::optional<Model>{};
    auto m = Model::read((*rows)[0]);
    if (!m) return tl::unexpected(std::move(m.error()));
    return std::optional<Model>(std::move(*m));
}

// The stored row that an INSERT or UPDATE ... RETURNING gave back.
tl::expected<Model, DbError> returned_row(const tl::expected<Rows, DbError>& rows) {
    if (!rows) return tl::unexpected(rows.error());
    // A statement that succeeds but gives back no row, such as an UPDATE whose id no longer
    // exists, is turned into an error here, so success means there is a stored row.
    if (rows->empty()) return tl::unexpected(DbError::custom("None of the records are updated"));
    auto m = Model::read((*rows)[0]);
    if (!m) quelm_common::log::error(kTarget, "Failed to convert active model to model: {}", m.error().display());
    return m;
}

// Takes name, url and enabled from the configuration and resets the connection fields:
// DISCONNECTED, last_seen 0, reconnect_attempts 0, whatever `wanted` holds for them. The columns
// server and created_at keep their stored values.
tl::expected<Model, DbError> update_existing(Connection& c, std::int32_t id, const Model& wanted) {
    const auto b = c.backend();
    // The number given to enum_param is the parameter's position, so 4 must stay in step with the
    // fourth entry of the list below; adding a column means renumbering both.
    const std::string text = "UPDATE nodes SET name = $1, url = $2, enabled = $3, connection_state = " +
                             sql::enum_param(b, 4, "connection_state") +
                             ", last_seen = 0, reconnect_attempts = 0, updated_at = $5 WHERE id = $6 RETURNING " +
                             std::string(model::node::select_columns(b));
    return returned_row(c.query(text, {Value(wanted.name), Value(wanted.url), Value(wanted.enabled),
                                       Value(model::node::text(ConnectionState::DISCONNECTED)),
                                       Value(Timestamp::now()), Value(id)}));
}

// One INSERT of a new row from the configuration (DISCONNECTED, never seen); the stored row
// comes back.
tl::expected<Rows, DbError> insert_new(Connection& c, Model& wanted) {
    wanted.updated_at = Timestamp::now();
    const auto b = c.backend();
    // Ten columns but nine parameters: server is written as a literal NULL, so created_at and
    // updated_at take $8 and $9.
    const std::string text =
        "INSERT INTO nodes (node_id, name, url, enabled, connection_state, last_seen, reconnect_attempts, server, "
        "created_at, updated_at) VALUES ($1, $2, $3, $4, " +
        sql::enum_param(b, 5, "connection_state") + ", $6, $7, NULL, $8, $9) RETURNING " +
        std::string(model::node::select_columns(b));
    return c.query(text, {Value(wanted.node_id), Value(wanted.name), Value(wanted.url), Value(wanted.enabled),
                          Value(model::node::text(wanted.connection_state)), Value(wanted.last_seen),
                          Value(wanted.reconnect_attempts), Value(wanted.created_at), Value(wanted.updated_at)});
}

}  // namespace

// Inserts without looking for an existing row; a node_id already taken comes back as the
// database's error and no event is sent.
Result<Model> NodeRepository::create(const Database& db, config::NodeConfig node) {
    auto work = [&](Connection& c) -> tl::expected<Model, DbError> {
        Model wanted = Model::from_config(node);
        return returned_row(insert_new(c, wanted));
    };
    auto stored = co_await db.run(work);
    if (stored) publish(Operation::Created, stored->node_id);
    co_return stored;
}

// Looks the node up first, then updates the row found or inserts a new one. A unique-key violation
// on the insert leads to one more lookup and update, not to a loop.
Result<std::optional<Model>> NodeRepository::create_or_update(const Database& db, config::NodeConfig node) {
    // Set only once the inserted row has been read back, so both update paths, the one after a
    // lost race included, are announced as Updated.
    bool created = false;
    auto work = [&](Connection& c) -> tl::expected<std::optional<Model>, DbError> {
        auto existing = read_one(c, node.id);
        if (!existing) return tl::unexpected(std::move(existing.error()));
        Model wanted = Model::from_config(node);
        if (*existing) {
            auto updated = update_existing(c, (*existing)->id, wanted);
            if (!updated) return tl::unexpected(std::move(updated.error()));
            return std::optional<Model>(std::move(*updated));
        }
        auto inserted = insert_new(c, wanted);
        // Only a unique-key violation is handled here; other insert errors fall through to
        // returned_row, which passes them on.
        if (!inserted && inserted.error().kind == ErrorKind::UniqueViolation) {
            // Another writer stored the node in between: update its row once.
            auto raced = read_one(c, node.id);
            if (!raced) return tl::unexpected(std::move(raced.error()));
            // No row under this node_id means there is nothing to update, so the caller gets the
            // original violation.
            if (!*raced) return tl::unexpected(std::move(inserted.error()));
            auto updated = update_existing(c, (*raced)->id, wanted);
            if (!updated) return tl::unexpected(std::move(updated.error()));
            return std::optional<Model>(std::move(*updated));
        }
        auto row = returned_row(inserted);
        if (!row) return tl::unexpected(std::move(row.error()));
        created = true;
        return std::optional<Model>(std::move(*row));
    };
    auto stored = co_await db.run(work);
    // The inner optional is dereferenced unchecked because each successful return in the lambda
    // fills it; a new path returning an empty one would need a check here.
    if (stored) publish(created ? Operation::Created : Operation::Updated, (*stored)->node_id);
    co_return stored;
}

// Returns the number of rows changed, 0 for an unknown node. Only the state is written; updated_at
// stays as it was.
Result<std::uint64_t> NodeRepository::update_connection_state(const Database& db, std::string node_id,
                                                              ConnectionState state) {
    bool still_there = false;
    auto work = [&](Connection& c) -> tl::expected<std::uint64_t, DbError> {
        const std::string text = "UPDATE nodes SET connection_state = " +
                                 sql::enum_param(c.backend(), 1, "connection_state") + " WHERE node_id = $2";
        auto changed = c.execute(text, {Value(model::node::text(state)), Value(node_id)});
        if (!changed || *changed == 0) return changed;
        auto reread = read_one(c, node_id);
        // A failed or empty reread only suppresses the event. The update itself succeeded, so its
        // count is still returned.
        still_there = reread && reread->has_value();
        return changed;
    };
    auto changed = co_await db.run(work);
    if (changed && *changed > 0 && still_there) publish(Operation::Updated, node_id);
    co_return changed;
}

Result<std::optional<Model>> NodeRepository::get_by_id(const Database& db, std::string node_id) {
    auto work = [&](Connection& c) { return read_one(c, node_id); };
    co_return co_await db.run(work);
}

Result<std::vector<Model>> NodeRepository::list(const Database& db) {
    auto all = condition::Condition::all();
    co_return co_await list_filtered(db, std::move(all));
}

// The SQL has no ORDER BY, so callers can't rely on the order of the rows. append_where extends
// the text and the parameters together, which is why `params` starts empty.
Result<std::vector<Model>> NodeRepository::list_filtered(const Database& db, condition::Condition filter) {
    auto work = [&](Connection& c) -> tl::expected<std::vector<Model>, DbError> {
        std::string text = "SELECT " + std::string(model::node::select_columns(c.backend())) + " FROM nodes";
        Params params;
        sql::append_where(text, params, filter, c.backend());
        auto rows = c.query(text, params);
        if (!rows) return tl::unexpected(std::move(rows.error()));
        return sql::read_all<Model>(*rows);
    };
    co_return co_await db.run(work);
}

// Deleting a node that isn't stored counts as success, but `deleted` stays false and no event is
// sent.
Result<void> NodeRepository::delete_by_id(const Database& db, std::string node_id) {
    bool deleted = false;
    auto work = [&](Connection& c) -> tl::expected<void, DbError> {
        auto existing = read_one(c, node_id);
        if (!existing) return tl::unexpected(std::move(existing.error()));
        if (!*existing) return {};
        auto gone = c.execute("DELETE FROM nodes WHERE id = $1", {Value((*existing)->id)});
        if (!gone) return tl::unexpected(std::move(gone.error()));
        deleted = true;
        return {};
    };
    auto done = co_await db.run(work);
    if (done && deleted) publish(Operation::Deleted, node_id);
    co_return done;
}

// Runs the overload below through run_reporting, which supplies the outbox that the overload needs
// for its event.
Result<std::uint64_t> NodeRepository::update_server(const Database& db, std::string node_id,
                                                    dto::compute::ServerInfo server) {
    auto work = [&](Connection& c, Outbox& outbox) { return update_server(c, outbox, node_id, server); };
    co_return co_await run_reporting(db, work);
}

// Works on the caller's connection and leaves the event in the caller's outbox instead of
// publishing it directly, so it can be one step of a larger piece of work.
tl::expected<std::uint64_t, DbError> NodeRepository::update_server(Connection& c, Outbox& outbox,
                                                                   const std::string& node_id,
                                                                   const dto::compute::ServerInfo& server) {
    std::string json;
    // dump throws on strings that aren't valid UTF-8. The exception becomes a DbError before any
    // statement has run, so the row is untouched.
    try {
        json = server.to_json().dump();
    } catch (const std::exception& e) {
        return tl::unexpected(DbError::custom(std::string("Failed to serialize server: ") + e.what()));
    }
    auto changed = c.execute("UPDATE nodes SET server = $1, updated_at = $2 WHERE node_id = $3",
                             {Value(json), Value(Timestamp::now()), Value(node_id)});
    if (!changed || *changed == 0) return changed;
    auto reread = read_one(c, node_id);
    // As with the connection state, the event depends on the node still being readable, while the
    // returned count does not.
    if (reread && reread->has_value())
        outbox.publish(Event::make(Operation::Updated, ResourceType::node, node_id, std::nullopt, std::nullopt));
    return changed;
}

// Gives the column behind each filter field, qualified with the table name.
condition::Operand NodeMapper::map_field(api::schema::NodeStatusQueryField field) {
    using F = api::schema::NodeStatusQueryField;
    switch (field) {
        case F::name: return condition::Column("nodes.name");
        case F::connection_state: return condition::Column("nodes.connection_state");
    }
    // Reached only by a value outside the enumerators above, which is then treated as name.
    return condition::Column("nodes.name");
}

}  // namespace quelm_controller::db::repository::node
