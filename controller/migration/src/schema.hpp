// The statement builder of the migrations: tables, indexes, enumeration types and column
// changes, written for the connection's backend.
#pragma once

#include "db/connection.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelm_controller::migration {

using db::Backend;
using db::Connection;
using db::DbError;
using StepResult = tl::expected<void, DbError>;

// Column types independent of the backend; column_type_sql maps each to a database type, so a new
// enumerator needs a case there.
enum class ColumnType {
    SmallInteger,
    Integer,
    IntegerAutoIncrement,
    BigInteger,
    BigIntegerAutoIncrement,
    String,
    Text,
    Boolean,
    Json,
    JsonBinary,
    Uuid,
    TimestampWithTimeZone,
    Enumeration,  // the type named by `enum_name`
};

// One column of a TableDef. The setters change the object and return a reference to it, so calls
// can be chained on the result of column(); copy the result, since a reference to that temporary
// dies with the statement.
struct ColumnDef {
    ColumnDef(std::string column, ColumnType column_type, std::string enumeration = {})
        : name(std::move(column)), type(column_type), enum_name(std::move(enumeration)) {}

    std::string name;
    ColumnType type;
    std::string enum_name;
    // Columns are NOT NULL unless null() is called.
    bool not_null = true;
    // Inserted unescaped after DEFAULT; when unset, no DEFAULT clause is written. default_text
    // does the quoting for text values.
    std::optional<std::string> default_sql;  // an SQL literal
    bool unique = false;
    bool primary_key = false;

    ColumnDef& null() { not_null = false; return *this; }
    ColumnDef& unique_key() { unique = true; return *this; }
    // For a key of one column; a key over several columns goes in TableDef::primary_key.
    ColumnDef& primary() { primary_key = true; return *this; }
    ColumnDef& default_text(std::string_view text);
    ColumnDef& default_int(long long value);
    ColumnDef& default_bool(bool value);
};

ColumnDef column(std::string name, ColumnType type);
ColumnDef enum_column(std::string name, std::string enum_name);

struct KeyDef {
    std::string name;  // empty: a constraint without a name
    std::vector<std::string> columns;
};

// Columns pair with referenced by position, so both lists need the same length and order.
struct ForeignKeyDef {
    std::string name;  // written on PostgreSQL only
    std::vector<std::string> columns;
    std::string table;
    std::vector<std::string> referenced;
    std::string on_delete;
    std::string on_update;
};

// Describes a table without tying it to a backend: create_sql leaves the object unchanged, so one
// description can be rendered for either database.
struct TableDef {
    explicit TableDef(std::string table, bool create_if_not_exists = true)
        : name(std::move(table)), if_not_exists(create_if_not_exists) {}

    std::string name;
    // When true, an existing table of that name makes the statement succeed without altering it,
    // even if its columns differ.
    bool if_not_exists = true;
    std::vector<ColumnDef> columns;
    // Do not combine with a column marked primary(): the SQL would then declare two primary keys,
    // which both databases reject.
    std::optional<KeyDef> primary_key;
    std::vector<KeyDef> unique_keys;
    std::vector<ForeignKeyDef> foreign_keys;

    std::string create_sql(Backend backend) const;
};

// Wraps an identifier in double quotes and doubles those inside it, which also keeps its case on
// PostgreSQL.
std::string quote(std::string_view identifier);
std::string column_type_sql(ColumnType type, const std::string& enum_name, Backend backend);

std::string create_index_sql(std::string_view name, std::string_view table, const std::vector<std::string>& columns, bool unique);
std::string drop_index_sql(std::string_view name, bool if_exists);
std::string drop_table_sql(std::string_view table);
std::string create_enum_sql(std::string_view name, const std::vector<std::string>& values);
std::string drop_enum_sql(std::string_view name);
std::string alter_column_type_sql(std::string_view table, std::string_view column, std::string_view type);

// Runs one statement of a step.
StepResult run(Connection& c, const std::string& sql);

}  // namespace quelm_controller::migration

namespace quelm_controller::migration {

// Runs the statements in order and stops at the first failure.
StepResult run_each(Connection& c, const std::vector<std::string>& statements);

}  // namespace quelm_controller::migration
