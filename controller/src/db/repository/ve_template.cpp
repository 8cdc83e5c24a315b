/*
 * Stores, reads and deletes rows of `ve_templates`, keyed by UUID together with node id. An upsert
 * looks the row up by that key, gathers the columns the update carries, then updates by row id or
 * inserts over a set of defaults, and passes the returned row on as the result. Overloads that
 * take a Database wrap the ones that take a Connection through `run_reporting`, so both forms
 * share one body. Change events go to the outbox only after the statement has succeeded; the
 * delete of a whole node has no outbox and publishes its event directly once the run is over.
 */
#include "db/repository/ve_template.hpp"

#include "api/schema/list_queries.hpp"

#include "db/event.hpp"
#include "db/repository/durable_task.hpp"
#include "db/repository/outbox.hpp"
#include "db/repository/sql.hpp"

#include <quelm/common/log.hpp>

#include <map>

namespace quelm_controller::db::repository::ve_template {

namespace {

constexpr std::string_view kTarget = "quelm_controller::db::repository::ve_template";
using event::Event;
using event::Operation;
using model::durable_task::ResourceType;
namespace c = condition;

using api::field::Field;
// Must keep static storage: `sort_columns()` hands out a span over it and `listing()` refers to
// it.
constexpr SortColumn kSortColumns[] = {
    {Field::name, "name"}, {Field::kind, "kind"}, {Field::uuid, "uuid"}, {Field::node_id, "node_id"}};

// Both columns must match, so a template with the same UUID on another node is not found and the
// upsert takes its insert path.
c::Condition by_uuid_and_node(const std::string& uuid, const std::string& node_id) {
    return c::and_({c::eq(c::Column("uuid"), Value(uuid)), c::eq(c::Column("node_id"), Value(node_id))});
}

using Assignments = std::vector<std::pair<std::string_view, Value>>;

// Collects only the members that are set, so an update leaves the other columns as stored: one
// with just `name` and `state` gives two assignments. `uuid` and `node_id` are left out on purpose
// of the key: an update cannot move a row, and an insert adds them itself.
tl::expected<Assignments, DbError> carried(const dto::compute::VeUpdate& u) {
    Assignments a;
    if (u.name) a.emplace_back("name", Value(*u.name));
    if (u.kind) a.emplace_back("kind", Value(*u.kind));
    if (u.state) a.emplace_back("state", Value(*u.state));
    if (u.vcpus) a.emplace_back("vcpus", Value(static_cast<std::int64_t>(*u.vcpus)));
    if (u.memory) a.emplace_back("memory", Value(static_cast<std::int64_t>(*u.memory)));
    const std::pair<std::string_view, const std::optional<nlohmann::json>*> arrays[] = {
        {"disks", &u.disks}, {"cdroms", &u.cdroms}, {"ifaces", &u.ifaces}};
    // A member that is set but holds an empty array is written as "[]" and replaces the stored
    // list; only an absent one is skipped.
    for (auto [column, value] : arrays) {
        if (!*value) continue;
        // `dump()` throws on text that is not valid UTF-8. Turning that into a DbError makes the
        // upsert end before its write instead of letting the exception leave the repository.
        try {
            a.emplace_back(column, Value((*value)->dump()));
        } catch (const std::exception& e) {
            return tl::unexpected(DbError::custom("Failed to serialize " + std::string(column) + ": " + e.what()));
        }
    }
    if (u.hostname) a.emplace_back("hostname", Value(*u.hostname));
    if (u.description) a.emplace_back("description", Value(*u.description));
    if (u.os_distro) a.emplace_back("os_distro", Value(*u.os_distro));
    if (u.extra) {
        try {
            a.emplace_back("extra", Value(u.extra->to_json().dump()));
        } catch (const std::exception& e) {
            return tl::unexpected(DbError::custom(std::string("Failed to serialize extra: ") + e.what()));
        }
    }
    return a;
}

// Turns the result of a write into the stored model. No row means that the statement matched
// nothing, for example because the row was deleted between the lookup and the update. A row that
// cannot be read is logged through the outbox and returned as an error, so the upsert publishes no
// event for it.
tl::expected<Model, DbError> returned(Outbox& outbox, tl::expected<Rows, DbError> rows) {
    if (!rows) return tl::unexpected(std::move(rows.error()));
    if (rows->empty()) return tl::unexpected(DbError::custom("None of the records are updated"));
    auto m = Model::read((*rows)[0]);
    if (!m) outbox.error(kTarget, "Failed to convert active model to model: {}", m.error().display());
    return m;
}

}  // namespace

std::span<const SortColumn> sort_columns() { return kSortColumns; }

// The static object keeps the returned reference valid for the whole run of the program;
// `ListQueries` is instantiated with the address of this function.
const Listing<Model>& listing() {
    static constexpr Listing<Model> kListing{"ve_templates", &model::ve_template::columns, kSortColumns};
    return kListing;
}

// The parameters are taken by value so that they live in the coroutine frame while the work, which
// captures them by reference, is awaited. `db` is a reference and has to outlive the await.
Result<Model> VeTemplateRepository::create_or_update(const Database& db, std::string node_id,
                                                     dto::compute::VeUpdate update) {
    auto work = [&](Connection& conn, Outbox& outbox) { return create_or_update(conn, outbox, node_id, update); };
    co_return co_await run_reporting(db, work);
}

tl::expected<Model, DbError> VeTemplateRepository::create_or_update(Connection& conn, Outbox& outbox,
                                                                    const std::string& node_id,
                                                                    const dto::compute::VeUpdate& update) {
    bool created = false;
    // The steps sit in a lambda so that their early error returns all lead to the single
    // publishing point below.
    auto store = [&]() -> tl::expected<Model, DbError> {
        std::optional<Model> existing;
        // Without a UUID there is nothing to look up, and the call ends in the "UUID is required"
        // error.
        if (update.uuid) {
            auto found = sql::run_select_one<Model>(conn, listing().filtered(by_uuid_and_node(*update.uuid, node_id)));
            if (!found) return tl::unexpected(std::move(found.error()));
            existing = std::move(*found);
        }
        // These members are needed only for a new row. An update of a stored row can omit
        // `node_id`, since the lookup uses the argument, while an insert takes the value from the
        // update.
        if (!existing) {
            if (!update.uuid) return tl::unexpected(DbError::custom("UUID is required for new template"));
            if (!update.node_id) return tl::unexpected(DbError::custom("node_id is required for new template"));
        }
        auto a = carried(update);
        if (!a) return tl::unexpected(std::move(a.error()));
        // Read once, so that a new row gets the same `created_at` and `updated_at`.
        const auto now = Timestamp::now();
        if (existing) {
            // Added whatever the update carries, so the assignment list is never empty.
            a->emplace_back("updated_at", Value(now));
            auto [text, params] = sql::update_by_id("ve_templates", std::move(*a), existing->id,
                                                    model::ve_template::column_list());
            return returned(outbox, conn.query(text, params));
        }
        // A new row: the defaults first, replaced by what the update carries; a required member
        // that the update lacks stays out, and the database refuses the row.
        std::map<std::string_view, Value> row = {
            {"node_id", Value(*update.node_id)}, {"uuid", Value(*update.uuid)}, {"disks", Value("[]")},
            {"cdroms", Value("[]")},             {"ifaces", Value("[]")},       {"os_distro", Value("")},
            {"extra", Value("{}")},              {"created_at", Value(now)},    {"updated_at", Value(now)},
        };
        // Overwrites a default or adds a column that has none. An update with `name` and `disks`
        // turns the nine defaults into ten entries: `name` is new and `disks` replaces "[]".
        for (auto& [column, value] : *a) row[column] = std::move(value);
        Assignments values;
        // Walks the model's columns to put the values in the model's order, as the map sorts them
        // by name. An entry whose column is not in the model would be dropped here.
        for (const auto& column : model::ve_template::columns())
            if (auto it = row.find(column.str()); it != row.end()) values.emplace_back(column.str(), std::move(it->second));
        auto [text, params] = sql::insert("ve_templates", std::move(values), model::ve_template::column_list());
        auto inserted = returned(outbox, conn.query(text, params));
        // Set only once the new row has been read back, so it tells Created from Updated below.
        if (inserted) created = true;
        return inserted;
    };
    auto stored = store();
    // The event takes its UUID and node id from the stored row, not from the arguments.
    if (stored)
        outbox.publish(Event::make(created ? Operation::Created : Operation::Updated, ResourceType::ve_template,
                                   stored->uuid, stored->node_id, std::nullopt));
    return stored;
}

// A missing template is an empty optional, not an error.
Result<std::optional<Model>> VeTemplateRepository::get_by_uuid_and_node_id(const Database& db, std::string uuid,
                                                                           std::string node_id) {
    auto work = [&](Connection& conn) {
        return sql::run_select_one<Model>(conn, listing().filtered(by_uuid_and_node(uuid, node_id)));
    };
    co_return co_await db.run(work);
}

Result<std::uint64_t> VeTemplateRepository::delete_by_uuid_and_node_id(const Database& db, std::string uuid,
                                                                       std::string node_id) {
    auto work = [&](Connection& conn, Outbox& outbox) { return delete_by_uuid_and_node_id(conn, outbox, uuid, node_id); };
    co_return co_await run_reporting(db, work);
}

tl::expected<std::uint64_t, DbError> VeTemplateRepository::delete_by_uuid_and_node_id(Connection& conn, Outbox& outbox,
                                                                                      const std::string& uuid,
                                                                                      const std::string& node_id) {
    // The key goes straight into the statement, with no earlier read. The event can therefore be
    // built from the arguments, and a count of 0 is a success without an event.
    auto deleted = conn.execute("DELETE FROM ve_templates WHERE uuid = $1 AND node_id = $2", {Value(uuid), Value(node_id)});
    if (deleted && *deleted > 0)
        outbox.publish(Event::make(Operation::Deleted, ResourceType::ve_template, uuid, node_id, std::nullopt));
    return deleted;
}

Result<std::uint64_t> VeTemplateRepository::delete_by_node_id(const Database& db, std::string node_id) {
    auto work = [&](Connection& conn) {
        return conn.execute("DELETE FROM ve_templates WHERE node_id = $1", {Value(node_id)});
    };
    auto deleted = co_await db.run(work);
    // Checked after the run has finished. Deleting three templates still gives one event, with
    // "bulk" in the place of a UUID.
    if (deleted && *deleted > 0)
        publish_db_event(Event::make(Operation::Deleted, ResourceType::ve_template, "bulk", node_id, std::nullopt));
    co_return deleted;
}

Result<std::vector<WithTasks>> VeTemplateRepository::get_all_paginated_with_tasks(const Database& db,
                                                                                  c::Condition filter,
                                                                                  PaginationParams page) {
    // The query is built first, so a page that cannot be turned into one returns its error before
    // the database is used.
    auto select = get_sort_limit_query(get_filter_query(std::move(filter)), page);
    if (!select) co_return tl::unexpected(std::move(select.error()));
    co_return co_await durable_task::await_with_running_tasks<WithTasks, Model>(db, *select, "ve_templates", "uuid",
                                                                                durable_task::ResourceType::ve_template);
}

// Names carry the table so that they stay unambiguous if the query involves another table with the
// same columns.
condition::Operand VeTemplateMapper::map_field(api::schema::VirtualEnvironmentQueryField field) {
    using F = api::schema::VirtualEnvironmentQueryField;
    switch (field) {
        case F::name: return condition::Column("ve_templates.name");
        case F::kind: return condition::Column("ve_templates.kind");
        case F::state: return condition::Column("ve_templates.state");
        case F::node_id: return condition::Column("ve_templates.node_id");
        case F::os_distro: return condition::Column("ve_templates.os_distro");
    }
    // Reached only for a value outside the cases above; filtering then falls back to the name.
    return condition::Column("ve_templates.name");
}

}  // namespace quelm_controller::db::repository::ve_template
