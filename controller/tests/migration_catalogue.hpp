// A text rendering of a database's schema, read from the backend's own catalogue.
#pragma once

#include "db/connection.hpp"

#include <string>

namespace quelm_controller::migration::test {

// A failed read turns into its message in angle brackets, so it shows up as a difference in the
// compared text and the rest of the dump still goes on.
inline std::string text_or_null(const db::Row& row, const char* column) {
    auto v = row.get<std::optional<std::string>>(column);
    if (!v) return "<" + v.error().message + ">";
    return v->value_or("NULL");
}

// One line per row, cells in select order and without column names: a row of start and 1 gives
// "start | 1". A result without rows gives an empty string.
inline std::string dump(const db::Rows& rows) {
    std::string out;
    for (auto row : rows) {
        for (std::size_t i = 0; i < rows.columns().size(); ++i) {
            if (i) out += " | ";
            out += text_or_null(row, rows.columns()[i].c_str());
        }
        out += "\n";
    }
    return out;
}

// A query that fails gives its error as a line of text, not as a failure for the caller to handle.
// Tests rely on this: one expects exactly such a line when the history table does not exist.
inline std::string query_dump(db::Connection& c, const std::string& sql) {
    auto rows = c.query(sql);
    if (!rows) return "<" + rows.error().display() + ">\n";
    return dump(*rows);
}

// Tables (without the migration history), columns, keys, foreign keys and indexes.
inline std::string catalogue(db::Connection& c) {
    // Each section starts with its heading even when its query finds nothing, so an empty Postgres
    // database still gives four lines. Every query is ordered, because the result is compared as
    // text and row order is otherwise unspecified.
    if (c.is_postgres()) {
        std::string out = "columns\n";
        // information_schema reports an enum column only as USER-DEFINED; taking udt_name there
        // puts the enum's own name in the text.
        out += query_dump(c,
                          "SELECT table_name, column_name, CASE WHEN data_type = 'USER-DEFINED' THEN udt_name ELSE data_type END AS type, "
                          "is_nullable, column_default FROM information_schema.columns WHERE table_schema = 'public' "
                          "AND table_name <> 'seaql_migrations' ORDER BY table_name, ordinal_position");
        out += "indexes\n";
        out += query_dump(c,
                          "SELECT tablename, indexname, indexdef FROM pg_indexes WHERE schemaname = 'public' "
                          "AND tablename <> 'seaql_migrations' ORDER BY tablename, indexname");
        out += "constraints\n";
        out += query_dump(c,
                          "SELECT conrelid::regclass::text AS tbl, conname, contype::text AS type, pg_get_constraintdef(oid) AS def "
                          "FROM pg_constraint WHERE connamespace = 'public'::regnamespace AND conrelid::regclass::text <> 'seaql_migrations' "
                          "ORDER BY 1, 2");
        out += "enums\n";
        // The labels are joined in their sort order, so an added, removed or moved label changes
        // the text.
        out += query_dump(c,
                          "SELECT t.typname, string_agg(e.enumlabel, ',' ORDER BY e.enumsortorder) AS labels FROM pg_type t "
                          "JOIN pg_enum e ON e.enumtypid = t.oid GROUP BY t.typname ORDER BY t.typname");
        return out;
    }
    std::string out;
    // sqlite_sequence is SQLite's own bookkeeping table and stays once created, so it would make
    // an emptied database look changed.
    auto tables = c.query(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT IN ('seaql_migrations', 'sqlite_sequence') ORDER BY name");
    if (!tables) return "<" + tables.error().display() + ">";
    for (auto t : *tables) {
        std::string name = *t.get<std::string>("name");
        out += "table " + name + "\n";
        out += query_dump(c, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('" + name + "') ORDER BY cid");
        out += query_dump(c,
                          "SELECT 'fk' AS k, \"from\", \"table\", \"to\", on_update, on_delete FROM pragma_foreign_key_list('" + name +
                              "') ORDER BY id, seq");
        // The list also holds the indexes SQLite makes itself for keys and UNIQUE constraints;
        // origin tells these from the ones made by CREATE INDEX.
        auto indexes = c.query("SELECT name, \"unique\", origin FROM pragma_index_list('" + name + "') ORDER BY name");
        if (!indexes) return "<" + indexes.error().display() + ">";
        for (auto i : *indexes) {
            std::string index = *i.get<std::string>("name");
            out += "index " + index + " unique=" + text_or_null(i, "unique") + " origin=" + text_or_null(i, "origin") + ":";
            // Ordered by position in the index, so an index on (a, b) reads differently from one
            // on (b, a).
            auto cols = c.query("SELECT name FROM pragma_index_info('" + index + "') ORDER BY seqno");
            for (auto col : *cols) {
                out += ' ';
                out += text_or_null(col, "name");
            }
            out += "\n";
        }
    }
    return out;
}

inline std::string history(db::Connection& c) {
    return query_dump(c, "SELECT version FROM seaql_migrations ORDER BY version");
}

}  // namespace quelm_controller::migration::test
