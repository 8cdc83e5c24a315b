/*
 * Stores the container templates that nodes report, one row per name and node, and reads, lists
 * and deletes them. Both writers first look for the row, then write it, and publish Created or
 * Updated by what that look found. Each writer has a form that takes the database and wraps the
 * form working on a connection and outbox the caller holds. Their log lines and events go to the
 * outbox, so that a run which is rolled back and repeated does not report twice. Deletion
 * publishes its event directly, once the database work has succeeded.
 */
#include "db/repository/ct_template.hpp"

#include "api/schema/list_queries.hpp"

#include "db/event.hpp"
#include "db/repository/outbox.hpp"
#include "db/repository/listing.hpp"
#include "db/repository/sql.hpp"

#include "quelm/common/proto/compute.hpp"

#include <quelm/common/log.hpp>

namespace quelm_controller::db::repository::ct_template {

namespace {

constexpr std::string_view kTarget = "quelm_controller::db::repository::ct_template";
using event::Event;
using event::Operation;
using model::durable_task::ResourceType;
namespace c = condition;

using api::field::Field;
constexpr SortColumn kSortColumns[] = {{Field::name, "name"}, {Field::node_id, "node_id"}};

// Ties the table name, its columns and its sort fields together once, so that the single-row read
// and the paginated list build their SELECT from the same description.
const Listing<Model>& listing() {
    static constexpr Listing<Model> kListing{"ct_templates", &model::ct_template::columns, kSortColumns};
    return kListing;
}

// Name and node id together pick out a row, as they do in the upsert's conflict target; the same
// name may exist on several nodes. No match is a success holding none, not an error.
tl::expected<std::optional<Model>, DbError> read_one(Connection& conn, const std::string& name,
                                                     const std::string& node_id) {
    return sql::run_select_one<Model>(conn, listing().filtered(c::and_({c::eq(c::Column("name"), Value(name)),
                                                                        c::eq(c::Column("node_id"), Value(node_id))})));
}

// Only what a node reports: the key and the timestamps are left to the two writers, which treat
// them differently. Each field is written as it came, so an empty description overwrites a stored
// one. The order here also sets the placeholder numbers of the UPDATE.
std::vector<std::pair<std::string_view, Value>> reported(const protocol::CtTemplate& tpl) {
    return {{"description", Value(tpl.description())},
            {"os_type", Value(tpl.os_type())},
            {"os_distro", Value(tpl.os_distro())},
            {"arch", Value(model::ct_template::arch_text(static_cast<int>(tpl.arch())))},
            {"is_cached", Value(tpl.is_cached())}};
}

void publish(Outbox& outbox, Operation op, const Model& row) {
    outbox.publish(Event::make(op, ResourceType::ct_template, row.name, row.node_id, std::nullopt));
}

}  // namespace

std::span<const SortColumn> sort_columns() { return kSortColumns; }

// The lambda refers to the arguments while the coroutine is suspended. `node_id` is a copy kept in
// the coroutine frame, but `db` and `tpl` are references, so the caller must keep both alive until
// the awaitable has finished.
Result<Model> CtTemplateRepository::create_or_update(const Database& db, std::string node_id,
                                                     const protocol::CtTemplate& tpl) {
    auto work = [&](Connection& conn, Outbox& outbox) { return create_or_update(conn, outbox, node_id, tpl); };
    co_return co_await run_reporting(db, work);
}

tl::expected<Model, DbError> CtTemplateRepository::create_or_update(Connection& conn, Outbox& outbox,
                                                                    const std::string& node_id,
                                                                    const protocol::CtTemplate& tpl) {
    bool created = false;
    // The lambda gathers every failure exit in one place, so that the event below is published
    // only for a row that was both written and read back.
    auto store = [&]() -> tl::expected<Model, DbError> {
        auto existing = read_one(conn, tpl.name(), node_id);
        if (!existing) return tl::unexpected(std::move(existing.error()));
        auto values = reported(tpl);
        tl::expected<Rows, DbError> rows;
        if (*existing) {
            // `created_at` is left out of the UPDATE, so the row keeps the time of its insertion.
            values.emplace_back("updated_at", Value(Timestamp::now()));
            std::string text = "UPDATE ct_templates SET ";
            Params params;
            for (std::size_t i = 0; i < values.size(); ++i) {
                // Placeholders count from 1 and follow the order of `params`. The five reported
                // fields and `updated_at` take $1 to $6; the name and node id pushed afterwards
                // become $7 and $8 in the WHERE clause. Adding a reported field shifts these
                // numbers by itself.
                text += (i ? ", " : "") + std::string(values[i].first) + " = $" + std::to_string(i + 1);
                params.push_back(std::move(values[i].second));
            }
            params.push_back(Value(tpl.name()));
            params.push_back(Value(node_id));
            text += " WHERE name = $" + std::to_string(params.size() - 1) + " AND node_id = $" +
                    std::to_string(params.size()) + " RETURNING " + model::ct_template::column_list();
            rows = conn.query(text, params);
        } else {
            outbox.info(kTarget, "Creating new CT template: {}", tpl.name());
            const auto created_at = Timestamp::now();
            values.insert(values.begin(), {{"name", Value(tpl.name())}, {"node_id", Value(node_id)}});
            values.emplace_back("created_at", Value(created_at));
            values.emplace_back("updated_at", Value(Timestamp::now()));
            auto [text, params] = sql::insert("ct_templates", std::move(values), model::ct_template::column_list());
            rows = conn.query(text, params);
            created = true;
        }
        if (!rows) return tl::unexpected(std::move(rows.error()));
        // An UPDATE returns no row when the row was deleted after the read above; that counts as a
        // failure, and no event is sent.
        if (rows->empty()) return tl::unexpected(DbError::custom("None of the records are updated"));
        auto m = Model::read((*rows)[0]);
        if (!m) outbox.error(kTarget, "Failed to convert active model to model: {}", m.error().display());
        return m;
    };
    auto stored = store();
    if (stored) publish(outbox, created ? Operation::Created : Operation::Updated, *stored);
    return stored;
}

Result<std::optional<Model>> CtTemplateRepository::create_or_update_2(const Database& db, std::string node_id,
                                                                      const protocol::CtTemplate& tpl) {
    auto work = [&](Connection& conn, Outbox& outbox) { return create_or_update_2(conn, outbox, node_id, tpl); };
    co_return co_await run_reporting(db, work);
}

// Unlike `create_or_update`, this leaves the choice between insert and update to the database, so
// a row inserted by someone else after the first read is updated rather than failing on the
// duplicate key.
tl::expected<std::optional<Model>, DbError> CtTemplateRepository::create_or_update_2(Connection& conn, Outbox& outbox,
                                                                                     const std::string& node_id,
                                                                                     const protocol::CtTemplate& tpl) {
    bool existed = false;
    auto store = [&]() -> tl::expected<std::optional<Model>, DbError> {
        auto before = read_one(conn, tpl.name(), node_id);
        if (!before) return tl::unexpected(std::move(before.error()));
        // The upsert does not tell which way it went, so the earlier read decides the log line and
        // the kind of event.
        existed = before->has_value();
        const auto now = Timestamp::now();
        auto values = reported(tpl);
        values.insert(values.begin(), {{"name", Value(tpl.name())}, {"node_id", Value(node_id)}});
        values.emplace_back("created_at", Value(now));
        values.emplace_back("updated_at", Value(now));
        auto [text, params] = sql::insert("ct_templates", std::move(values), "name");
        // ON CONFLICT must stand before RETURNING, and the row is read back separately, so the
        // clause that `sql::insert` appended is cut off. The text must contain " RETURNING ":
        // without it `rfind` gives npos and `erase` throws.
        text.erase(text.rfind(" RETURNING "));
        // `excluded` is the row the INSERT proposed. `created_at` is missing from the list on
        // purpose of keeping the stored value on a conflict.
        text += " ON CONFLICT (name, node_id) DO UPDATE SET description = excluded.description, os_type = "
                "excluded.os_type, os_distro = excluded.os_distro, arch = excluded.arch, is_cached = "
                "excluded.is_cached, updated_at = excluded.updated_at";
        if (auto written = conn.execute(text, params); !written) return tl::unexpected(std::move(written.error()));
        return read_one(conn, tpl.name(), node_id);
    };
    auto stored = store();
    if (!stored) return stored;
    // The write succeeded but the row is gone again: the caller gets a success holding none, and
    // no event is published.
    if (!*stored) {
        outbox.error(kTarget, "Failed to retrieve CT template after upsert: {}", tpl.name());
        return stored;
    }
    if (existed) outbox.info(kTarget, "Updated CT template: {}", (*stored)->name);
    else outbox.info(kTarget, "Created new CT template: {}", (*stored)->name);
    publish(outbox, existed ? Operation::Updated : Operation::Created, **stored);
    return stored;
}

Result<std::optional<Model>> CtTemplateRepository::get_by_name_and_node_id(const Database& db, std::string name,
                                                                           std::string node_id) {
    auto work = [&](Connection& conn) { return read_one(conn, name, node_id); };
    co_return co_await db.run(work);
}

Result<std::uint64_t> CtTemplateRepository::delete_by_node_id(const Database& db, std::string node_id) {
    auto work = [&](Connection& conn) {
        return conn.execute("DELETE FROM ct_templates WHERE node_id = $1", {Value(node_id)});
    };
    auto deleted = co_await db.run(work);
    // One statement may remove many rows without naming them, so a single event stands for all;
    // when nothing was deleted, listeners hear nothing.
    if (deleted && *deleted > 0)
        publish_db_event(Event::make(Operation::Deleted, ResourceType::ct_template, "bulk", node_id, std::nullopt));
    co_return deleted;
}

Result<Page> CtTemplateRepository::get_all_paginated(const Database& db, c::Condition filter, PaginationParams page,
                                                     bool with_count) {
    // Built before a connection is asked for, so that a page request that cannot be turned into a
    // statement fails without touching the database.
    auto select = listing().page_select(filter, page);
    if (!select) co_return tl::unexpected(std::move(select.error()));
    auto work = [&](Connection& conn) -> tl::expected<Page, DbError> {
        Page out;
        // The count takes the filter but not the page, so the total covers all matching rows; it
        // costs a statement of its own and is run only on request.
        if (with_count) {
            auto total = listing().count(conn, filter);
            if (!total) return tl::unexpected(std::move(total.error()));
            out.total = *total;
        }
        auto rows = sql::run_select<Model>(conn, *select);
        if (!rows) return tl::unexpected(std::move(rows.error()));
        out.rows = std::move(*rows);
        return out;
    };
    co_return co_await db.run(work);
}

condition::Operand CtTemplateMapper::map_field(api::schema::CtTemplateQueryField field) {
    using F = api::schema::CtTemplateQueryField;
    switch (field) {
        case F::name: return condition::Column("ct_templates.name");
    }
    // Reached only by a value without a case above, which then filters on the name as well.
    return condition::Column("ct_templates.name");
}

}  // namespace quelm_controller::db::repository::ct_template
