/*
 * Builds SQL text from table, key and column descriptions, and passes finished statements to the
 * connection. The builders only return strings, so the caller decides when a statement runs. Where
 * a backend is taken, it selects the type names and clauses of that database; the enumeration and
 * column-change builders have one form for both. Identifiers pass through quote and text values
 * through text_literal, while types, default_sql and referential actions enter the SQL as given.
 * Execution goes through run, which run_each calls in list order.
 */
#include "schema.hpp"

namespace quelm_controller::migration {

namespace {

// Doubles each single quote so that the text cannot end the literal early: it's becomes 'it''s',
// and empty text becomes ''.
std::string text_literal(std::string_view text) {
    std::string out = "'";
    for (char ch : text) {
        if (ch == '\'') out.push_back('\'');
        out.push_back(ch);
    }
    out.push_back('\'');
    return out;
}

// Keeps the order given, which matters for index and key columns: a and b give ("a", "b").
std::string column_list(const std::vector<std::string>& columns) {
    std::string out = "(";
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i) out += ", ";
        out += quote(columns[i]);
    }
    return out + ")";
}

bool auto_increment(ColumnType t) {
    return t == ColumnType::IntegerAutoIncrement || t == ColumnType::BigIntegerAutoIncrement;
}

}  // namespace

ColumnDef& ColumnDef::default_text(std::string_view text) {
    default_sql = text_literal(text);
    return *this;
}
ColumnDef& ColumnDef::default_int(long long value) {
    default_sql = std::to_string(value);
    return *this;
}
ColumnDef& ColumnDef::default_bool(bool value) {
    default_sql = value ? "TRUE" : "FALSE";
    return *this;
}

ColumnDef column(std::string name, ColumnType type) { return ColumnDef(std::move(name), type); }
ColumnDef enum_column(std::string name, std::string enum_name) {
    return ColumnDef(std::move(name), ColumnType::Enumeration, std::move(enum_name));
}

std::string quote(std::string_view identifier) {
    std::string out = "\"";
    for (char ch : identifier) {
        if (ch == '"') out.push_back('"');
        out.push_back(ch);
    }
    out.push_back('"');
    return out;
}

// An enumeration name is written unquoted, and PostgreSQL folds unquoted names to lower case,
// while create_enum_sql quotes it; the two match only for lower-case names.
std::string column_type_sql(ColumnType type, const std::string& enum_name, Backend backend) {
    bool pg = backend == Backend::Postgres;
    switch (type) {
        case ColumnType::SmallInteger: return "smallint";
        case ColumnType::Integer: return "integer";
        case ColumnType::IntegerAutoIncrement: return pg ? "serial" : "integer";
        case ColumnType::BigInteger: return "bigint";
        // SQLite accepts AUTOINCREMENT only on a column declared exactly INTEGER PRIMARY KEY, so
        // the big variant must not become bigint there.
        case ColumnType::BigIntegerAutoIncrement: return pg ? "bigserial" : "integer";
        case ColumnType::String: return "varchar";
        case ColumnType::Text: return "text";
        case ColumnType::Boolean: return pg ? "bool" : "boolean";
        // SQLite derives a column's affinity from its declared type, and a name containing "text"
        // gives text affinity; the _text suffixes here and below keep such values stored as text.
        case ColumnType::Json: return pg ? "json" : "json_text";
        case ColumnType::JsonBinary: return pg ? "jsonb" : "jsonb_text";
        case ColumnType::Uuid: return pg ? "uuid" : "uuid_text";
        case ColumnType::TimestampWithTimeZone: return pg ? "timestamp with time zone" : "timestamp_with_timezone_text";
        case ColumnType::Enumeration: return enum_name;
    }
    return "";
}

// Writes columns first and table constraints after them, the order SQLite's grammar requires. A
// table t with one Integer column id gives CREATE TABLE IF NOT EXISTS "t" ( "id" integer NOT NULL
// ).
std::string TableDef::create_sql(Backend backend) const {
    bool pg = backend == Backend::Postgres;
    std::string sql = "CREATE TABLE ";
    if (if_not_exists) sql += "IF NOT EXISTS ";
    sql += quote(name) + " ( ";
    bool first = true;
    // Shared by the columns and the constraint groups, so a comma falls between items whichever
    // groups are empty.
    auto separate = [&] {
        if (!first) sql += ", ";
        first = false;
    };
    for (const auto& c : columns) {
        separate();
        sql += quote(c.name) + " " + column_type_sql(c.type, c.enum_name, backend);
        if (c.not_null) sql += " NOT NULL";
        if (c.default_sql) sql += " DEFAULT " + *c.default_sql;
        if (c.unique) sql += " UNIQUE";
        if (c.primary_key) sql += " PRIMARY KEY";
        // Must directly follow PRIMARY KEY in SQLite. PostgreSQL needs nothing here because serial
        // and bigserial already draw from a sequence.
        if (c.primary_key && !pg && auto_increment(c.type)) sql += " AUTOINCREMENT";
    }
    if (primary_key) {
        separate();
        if (!primary_key->name.empty()) sql += "CONSTRAINT " + quote(primary_key->name) + " ";
        sql += "PRIMARY KEY " + column_list(primary_key->columns);
    }
    for (const auto& k : unique_keys) {
        separate();
        sql += "CONSTRAINT " + quote(k.name) + " UNIQUE " + column_list(k.columns);
    }
    for (const auto& fk : foreign_keys) {
        separate();
        if (pg && !fk.name.empty()) sql += "CONSTRAINT " + quote(fk.name) + " ";
        sql += "FOREIGN KEY " + column_list(fk.columns) + " REFERENCES " + quote(fk.table) + " " + column_list(fk.referenced);
        // Actions are SQL keywords such as CASCADE, hence unquoted; an empty one leaves the
        // database's default action in force.
        if (!fk.on_delete.empty()) sql += " ON DELETE " + fk.on_delete;
        if (!fk.on_update.empty()) sql += " ON UPDATE " + fk.on_update;
    }
    return sql + " )";
}

// Has no IF NOT EXISTS, so creating an index whose name is taken fails.
std::string create_index_sql(std::string_view name, std::string_view table, const std::vector<std::string>& columns, bool unique) {
    return std::string("CREATE ") + (unique ? "UNIQUE " : "") + "INDEX " + quote(name) + " ON " + quote(table) + " " +
           column_list(columns);
}

std::string drop_index_sql(std::string_view name, bool if_exists) {
    return std::string("DROP INDEX ") + (if_exists ? "IF EXISTS " : "") + quote(name);
}

std::string drop_table_sql(std::string_view table) { return "DROP TABLE " + quote(table); }

// The order of the values becomes the sort order of the type in PostgreSQL.
std::string create_enum_sql(std::string_view name, const std::vector<std::string>& values) {
    std::string sql = "CREATE TYPE " + quote(name) + " AS ENUM (";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) sql += ", ";
        sql += text_literal(values[i]);
    }
    return sql + ")";
}

std::string drop_enum_sql(std::string_view name) { return "DROP TYPE " + quote(name); }

// Writes no USING clause, so PostgreSQL must be able to convert the old values by an assignment
// cast.
std::string alter_column_type_sql(std::string_view table, std::string_view column, std::string_view type) {
    return "ALTER TABLE " + quote(table) + " ALTER COLUMN " + quote(column) + " TYPE " + std::string(type);
}

StepResult run(Connection& c, const std::string& sql) { return c.execute_raw(sql); }

}  // namespace quelm_controller::migration

namespace quelm_controller::migration {

// Statements before the failing one have already run and are not undone here; whether they last
// depends on the caller's transaction. An empty list succeeds.
StepResult run_each(Connection& c, const std::vector<std::string>& statements) {
    for (const auto& sql : statements)
        if (auto r = run(c, sql); !r) return r;
    return {};
}

}  // namespace quelm_controller::migration
