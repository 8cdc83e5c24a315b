// Small helpers shared by the repositories' fixed SQL texts.
#pragma once

#include "db/condition.hpp"
#include "db/connection.hpp"
#include "db/pool.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <string_view>

namespace quelm_controller::db::repository::sql {

// A bound parameter written into an enumeration column: CAST($n AS type) on PostgreSQL.
inline std::string enum_param(Backend backend, int n, std::string_view type) {
    std::string p = condition::placeholder(static_cast<std::size_t>(n));
    if (backend == Backend::Postgres) return "CAST(" + p + " AS " + std::string(type) + ")";
    return p;
}

// Appends " WHERE <condition>" rendered after the parameters already in `params`.
inline void append_where(std::string& text, Params& params, const condition::Condition& where, Backend backend) {
    text += " WHERE ";
    where.render(text, params, backend);
}

// Reads every row of a result with Model::read, failing on the first bad one.
template <typename Model>
tl::expected<std::vector<Model>, DbError> read_all(const Rows& rows) {
    std::vector<Model> out;
    out.reserve(rows.size());
    for (auto row : rows) {
        auto m = Model::read(row);
        if (!m) return tl::unexpected(std::move(m.error()));
        out.push_back(std::move(*m));
    }
    return out;
}

// Runs a select and reads its rows.
template <typename Model>
tl::expected<std::vector<Model>, DbError> run_select(Connection& connection, const condition::Select& select) {
    auto statement = select.build(connection.backend());
    auto rows = connection.query(statement.sql, statement.params);
    if (!rows) return tl::unexpected(std::move(rows.error()));
    return read_all<Model>(*rows);
}

// Runs a select awaited (`Database::query`) and reads its rows.
template <typename Model>
boost::asio::awaitable<tl::expected<std::vector<Model>, DbError>> await_select(const Database& db, const condition::Select& select) {
    const auto statement = select.build(db.backend());
    auto rows = co_await db.query(statement.sql, statement.params);
    if (!rows) co_return tl::unexpected(std::move(rows.error()));
    co_return read_all<Model>(*rows);
}

// The first row of a select, or none.
template <typename Model>
tl::expected<std::optional<Model>, DbError> run_select_one(Connection& connection, condition::Select select) {
    select.limit(1);
    auto rows = run_select<Model>(connection, select);
    if (!rows) return tl::unexpected(std::move(rows.error()));
    if (rows->empty()) return std::optional<Model>{};
    return std::optional<Model>(std::move(rows->front()));
}

// SELECT COUNT(*) of the rows of `table` where `filter` holds.
inline tl::expected<std::uint64_t, DbError> count_rows(Connection& connection, std::string_view table,
                                                       const condition::Condition& filter) {
    std::string text = "SELECT COUNT(*) AS count FROM " + std::string(table);
    Params params;
    append_where(text, params, filter, connection.backend());
    auto rows = connection.query(text, params);
    if (!rows) return tl::unexpected(std::move(rows.error()));
    if (rows->empty()) return tl::unexpected(DbError::custom("COUNT returned no row"));
    auto n = (*rows)[0].get<std::int64_t>("count");
    if (!n) return tl::unexpected(std::move(n.error()));
    return static_cast<std::uint64_t>(*n);
}

// An UPDATE of the given columns WHERE id = `id`, returning `returning`.
inline std::pair<std::string, Params> update_by_id(std::string_view table,
                                                   std::vector<std::pair<std::string_view, Value>> set,
                                                   std::int64_t id, std::string_view returning) {
    std::string text = "UPDATE " + std::string(table) + " SET ";
    Params params;
    for (std::size_t i = 0; i < set.size(); ++i) {
        if (i) text += ", ";
        text += std::string(set[i].first) + " = $" + std::to_string(i + 1);
        params.push_back(std::move(set[i].second));
    }
    params.push_back(Value(id));
    text += " WHERE id = $" + std::to_string(params.size()) + " RETURNING " + std::string(returning);
    return {std::move(text), std::move(params)};
}

// An INSERT of the given columns, returning `returning`.
inline std::pair<std::string, Params> insert(std::string_view table,
                                             std::vector<std::pair<std::string_view, Value>> values,
                                             std::string_view returning) {
    std::string names, marks;
    Params params;
    for (auto& [column, value] : values) {
        if (!names.empty()) names += ", ", marks += ", ";
        names += column;
        params.push_back(std::move(value));
        marks += condition::placeholder(params.size());
    }
    return {"INSERT INTO " + std::string(table) + " (" + names + ") VALUES (" + marks + ") RETURNING " +
                std::string(returning),
            std::move(params)};
}

}  // namespace quelm_controller::db::repository::sql
