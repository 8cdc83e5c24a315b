// The list plumbing of one table: the select of the rows a folded list filter lets through,
// its page (keyset condition, ORDER BY, LIMIT), the count and the read of one page. Each
// repository with a list holds one Listing of its table; those whose lists read plain rows
// take their list members from ListQueries.
#pragma once

#include "db/condition.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "db/repository/page.hpp"
#include "db/repository/sql.hpp"

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace quelm_controller::db::repository {

template <typename Model>
class Listing {
public:
    using Columns = const std::vector<condition::Column>& (*)();

    constexpr Listing(condition::Table table, Columns columns, std::span<const SortColumn> sort)
        : table_(table), columns_(columns), sort_(sort) {}

    condition::Table table() const { return table_; }
    std::span<const SortColumn> sort_columns() const { return sort_; }

    // The select of the rows where `filter` holds; runs nothing.
    condition::Select filtered(condition::Condition filter) const {
        condition::Select select(table_, columns_());
        select.where(std::move(filter));
        return select;
    }

    // Keyset condition, ORDER BY and LIMIT; fails when the cursor length differs from the sort's.
    tl::expected<condition::Select, DbError> paged(condition::Select select, const PaginationParams& page) const {
        auto applied = apply_page(select, page, sort_);
        if (!applied) return tl::unexpected(std::move(applied.error()));
        return select;
    }

    // The select of one page of the rows where `filter` holds.
    tl::expected<condition::Select, DbError> page_select(condition::Condition filter,
                                                         const PaginationParams& page) const {
        return paged(filtered(std::move(filter)), page);
    }

    // SELECT COUNT(*) of the rows where `filter` holds.
    tl::expected<std::uint64_t, DbError> count(Connection& conn, const condition::Condition& filter) const {
        return sql::count_rows(conn, table_.str(), filter);
    }

    boost::asio::awaitable<tl::expected<std::uint64_t, DbError>> count(const Database& db,
                                                                       condition::Condition filter) const {
        auto work = [&](Connection& conn) { return count(conn, filter); };
        co_return co_await db.run(work);
    }

    // One page of the rows where `filter` holds, read awaited.
    boost::asio::awaitable<tl::expected<std::vector<Model>, DbError>> page(const Database& db,
                                                                           condition::Condition filter,
                                                                           PaginationParams params) const {
        auto select = page_select(std::move(filter), params);
        if (!select) co_return tl::unexpected(std::move(select.error()));
        co_return co_await sql::await_select<Model>(db, *select);
    }

    // The same page as the result of its select, for reading the rows where they are.
    boost::asio::awaitable<tl::expected<Rows, DbError>> page_rows(const Database& db, condition::Condition filter,
                                                                  PaginationParams params) const {
        auto select = page_select(std::move(filter), params);
        if (!select) co_return tl::unexpected(std::move(select.error()));
        const auto statement = select->build(db.backend());
        co_return co_await db.query(statement.sql, statement.params);
    }

private:
    condition::Table table_;
    Columns columns_;
    std::span<const SortColumn> sort_;
};

// The list members of a repository whose Listing `Of()` gives; the Listing lives as long as
// the program.
template <typename Model, const Listing<Model>& (*Of)()>
struct ListQueries {
    template <typename T>
    using Result = boost::asio::awaitable<tl::expected<T, DbError>>;

    // The select of the rows where `filter` (the folded list filter) holds; runs nothing.
    static condition::Select get_filter_query(condition::Condition filter) { return Of().filtered(std::move(filter)); }
    // Keyset condition, ORDER BY and LIMIT; fails when the cursor length differs from the sort's.
    static tl::expected<condition::Select, DbError> get_sort_limit_query(condition::Select select,
                                                                         const PaginationParams& page) {
        return Of().paged(std::move(select), page);
    }
    static Result<std::uint64_t> get_count(const Database& db, condition::Condition filter) {
        return Of().count(db, std::move(filter));
    }
    static Result<std::vector<Model>> get_all_paginated(const Database& db, condition::Condition filter,
                                                        PaginationParams page) {
        return Of().page(db, std::move(filter), std::move(page));
    }
    // The page's result, its rows unread (Model's columns).
    static Result<Rows> get_page_rows(const Database& db, condition::Condition filter, PaginationParams page) {
        return Of().page_rows(db, std::move(filter), std::move(page));
    }
};

}  // namespace quelm_controller::db::repository
