// Small helpers shared by the repositories' fixed SQL texts.
#pragma once

#include "db/condition.hpp"
#include "db/connection.hpp"

#include <string>
#include <string_view>

namespace quelm_controller::db::repository::sql {

// A bound parameter written into an enumeration column: CAST($n AS type) on PostgreSQL.
inline std::string enum_param(Backend backend, int n, std::string_view type) {
    std::string p = "$" + std::to_string(n);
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

}  // namespace quelm_controller::db::repository::sql
