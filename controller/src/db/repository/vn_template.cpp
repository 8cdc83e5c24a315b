/*
 * Stores VN templates in the `vn_templates` table. Each operation is a coroutine that puts its SQL
 * into a `work` lambda, awaits `Database::run` on it and turns the outcome into a DTO or a
 * RepositoryError. Create and update ask for the written row back and decode it through
 * `first_returned`, so callers get what the database holds. Changes publish their event only once
 * `run` has reported success, and a change that touched no row publishes none. Reads build their
 * statements from the one shared `listing()`.
 */
#include "db/repository/vn_template.hpp"

#include "api/schema/list_queries.hpp"

#include "db/event.hpp"
#include "db/model/vn_template.hpp"
#include "db/repository/listing.hpp"
#include "db/repository/sql.hpp"

#include <quelm/common/log.hpp>

#include <nlohmann/json.hpp>

namespace quelm_controller::db::repository::vn_template {

namespace {

constexpr std::string_view kTarget = "quelm_controller::db::repository::vn_template";
using dto::compute::VnTemplate;
using event::Event;
using event::Operation;
using model::durable_task::ResourceType;
using model::vn_template::Model;
namespace c = condition;

using api::field::Field;
// `sort_columns()` returns a span over this array and the listing is built from it too, so the
// endpoints and the SQL agree on the sort fields. Its static storage keeps that span valid for the
// whole process.
constexpr SortColumn kSortColumns[] = {{Field::name, "name"},
                                       {Field::id, "id", SortColumn::Kind::Uuid},
                                       {Field::created_at, "created_at", SortColumn::Kind::DateTime},
                                       {Field::updated_at, "updated_at", SortColumn::Kind::DateTime}};

using Assignments = std::vector<std::pair<std::string_view, Value>>;

const Listing<Model>& listing() {
    static constexpr Listing<Model> kListing{"vn_templates", &model::vn_template::columns, kSortColumns};
    return kListing;
}

// Shared by `get` and `update`, so both pick a row by the same condition.
c::Condition by_id(Uuid id) { return c::eq(c::Column("id"), Value(id)); }

// The stored form of a config: the JSON text of the object.
Value config_value(const nlohmann::json::object_t& config) { return Value(nlohmann::json(config).dump()); }

// Used where a failure has no finer meaning for the caller, as in reads. The writes pass their
// errors through `map_sql_error` instead, which is what can turn a taken name into a Conflict.
RepositoryError database(DbError error) { return RepositoryError(RepositoryError::Database{std::move(error)}); }

// The first row a write returned, or none when it wrote no row.
tl::expected<std::optional<Model>, DbError> first_returned(tl::expected<Rows, DbError> rows) {
    if (!rows) return tl::unexpected(std::move(rows.error()));
    // An empty result counts as success here, because its meaning depends on the caller: `create`
    // reports a database error, `update` reports NotFound.
    if (rows->empty()) return std::optional<Model>{};
    auto m = Model::read((*rows)[0]);
    // The statement has already run when decoding fails, so the failure is logged as well as
    // returned to the caller.
    if (!m) {
        quelm_common::log::error(kTarget, "Failed to convert active model to model: {}", m.error().display());
        return tl::unexpected(std::move(m.error()));
    }
    return std::optional<Model>(std::move(*m));
}

// Call this only after `run` has succeeded; an earlier call could announce a change that then
// fails.
void publish(Operation operation, Uuid id) {
    publish_db_event(Event::make(operation, ResourceType::vn_template, id.to_string(), std::nullopt, std::nullopt));
}

}  // namespace

std::span<const SortColumn> sort_columns() { return kSortColumns; }

Result<VnTemplate> VnTemplateRepository::create(const Database& db, dto::compute::VnTemplateCreate record) {
    // Time and id are taken once, outside the lambda, so both date columns of a new row hold the
    // same instant. The lambda captures by reference, which works because the coroutine frame
    // keeps these locals and `record` alive until the `co_await` ends.
    const auto now = Timestamp::now();
    const auto id = Uuid::new_v4();
    auto work = [&](Connection& conn) {
        auto [text, params] = sql::insert("vn_templates",
                                          {{"id", Value(id)},
                                           {"name", Value(record.name)},
                                           {"description", Value(record.description)},
                                           {"config", config_value(record.config)},
                                           {"created_at", Value(now)},
                                           {"updated_at", Value(now)}},
                                          model::vn_template::column_list());
        return first_returned(conn.query(text, params));
    };
    auto stored = co_await db.run(work);
    if (!stored) co_return tl::unexpected(RepositoryError::map_sql_error(std::move(stored.error())));
    // An insert without an error should return its row, so an empty answer is a database error and
    // not a NotFound.
    if (!*stored) co_return tl::unexpected(database(DbError::custom("The inserted VN template was not returned")));
    // The id is read before the next line moves the row into its DTO.
    publish(Operation::Created, (*stored)->id);
    co_return std::move(**stored).into_dto();
}

Result<std::optional<VnTemplate>> VnTemplateRepository::get(const Database& db, Uuid id) {
    auto work = [&](Connection& conn) { return sql::run_select_one<Model>(conn, listing().filtered(by_id(id))); };
    auto found = co_await db.run(work);
    if (!found) co_return tl::unexpected(database(std::move(found.error())));
    // An unknown id is a success without a value here, while `update` treats it as the error
    // NotFound.
    if (!*found) co_return std::optional<VnTemplate>{};
    co_return std::optional<VnTemplate>(std::move(**found).into_dto());
}

Result<Page> VnTemplateRepository::list(const Database& db, c::Condition filter, PaginationParams page,
                                        bool with_count) {
    // Fails only on a cursor whose length differs from the sort fields; the count still runs.
    const auto select = listing().page_select(filter, page);
    // Taken before the lambda so that the work and the check after it follow the same answer.
    const bool cursor_fits = select.has_value();
    Page out;
    auto work = [&](Connection& conn) -> tl::expected<void, DbError> {
        if (with_count) {
            // The count gets the filter but not the page, so the total covers all matching
            // templates, not just those returned.
            auto total = listing().count(conn, filter);
            if (!total) return tl::unexpected(std::move(total.error()));
            out.total = *total;
        }
        // `*select` holds no statement in this case and must not be dereferenced; returning
        // success leaves the cursor error to the check after `run`.
        if (!cursor_fits) return {};
        auto rows = sql::run_select<Model>(conn, *select);
        if (!rows) return tl::unexpected(std::move(rows.error()));
        out.items.reserve(rows->size());
        for (auto& row : *rows) out.items.push_back(std::move(row).into_dto());
        return {};
    };
    auto done = co_await db.run(work);
    if (!done) co_return tl::unexpected(database(std::move(done.error())));
    // Tested after `done`, so a failed count is reported as a database error even when the cursor
    // is wrong too.
    if (!cursor_fits) co_return tl::unexpected(RepositoryError(RepositoryError::InvalidInput{}));
    co_return out;
}

Result<VnTemplate> VnTemplateRepository::update(const Database& db, Uuid id, dto::compute::VnTemplateUpdate record) {
    const auto now = Timestamp::now();
    auto work = [&](Connection& conn) {
        Assignments set;
        if (record.name) set.emplace_back("name", Value(*record.name));
        if (record.description) set.emplace_back("description", Value(*record.description));
        if (record.config) set.emplace_back("config", config_value(*record.config));
        // Being unconditional, this keeps the SET list from ever being empty: a record without
        // members still gives a valid UPDATE that only moves the time stamp.
        set.emplace_back("updated_at", Value(now));
        std::string text = "UPDATE vn_templates SET ";
        Params params;
        // Placeholders count from 1, so each value is pushed before its number is read from the
        // size, and the comma test comes before the push. A record with a name and a config gives
        // `name = $1, config = $2, updated_at = $3`. Column names are the literals above; the
        // record's values travel only as parameters.
        for (auto& [column, value] : set) {
            if (!params.empty()) text += ", ";
            params.push_back(std::move(value));
            text += std::string(column) + " = $" + std::to_string(params.size());
        }
        // It takes the same `params`, which already hold the SET values, so the id has to be
        // numbered after them.
        sql::append_where(text, params, by_id(id), conn.backend());
        text += " RETURNING ";
        text += model::vn_template::column_list();
        return first_returned(conn.query(text, params));
    };
    auto stored = co_await db.run(work);
    if (!stored) co_return tl::unexpected(RepositoryError::map_sql_error(std::move(stored.error())));
    // The UPDATE matched no row, so nothing changed and no event goes out.
    if (!*stored) co_return tl::unexpected(RepositoryError(RepositoryError::NotFound{}));
    publish(Operation::Updated, id);
    co_return std::move(**stored).into_dto();
}

Result<bool> VnTemplateRepository::remove(const Database& db, Uuid id) {
    auto work = [&](Connection& conn) {
        return conn.execute("DELETE FROM vn_templates WHERE id = $1", {Value(id)});
    };
    auto deleted = co_await db.run(work);
    if (!deleted) co_return tl::unexpected(RepositoryError::map_sql_error(std::move(deleted.error())));
    // Removing the same id twice gives true with an event, then false without one.
    if (*deleted == 0) co_return false;
    publish(Operation::Deleted, id);
    co_return true;
}

condition::Operand VnTemplateMapper::map_field(api::schema::VnTemplateQueryField field) {
    using F = api::schema::VnTemplateQueryField;
    switch (field) {
        case F::name: return condition::Column("vn_templates.name");
    }
    // Reached by a value that has no case above; it filters on the name as well.
    return condition::Column("vn_templates.name");
}

}  // namespace quelm_controller::db::repository::vn_template
