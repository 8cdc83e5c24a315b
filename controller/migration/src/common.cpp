/*
 * Changes the labels of the PostgreSQL type `operation_type` by parking the columns that use it as
 * varchar, dropping and recreating the type, and casting the columns back.
 */
#include "common.hpp"

namespace quelm_controller::migration::common {

namespace {

struct TypedColumn {
    const char* table;
    const char* column;
};
// PostgreSQL refuses to drop a type that a column still uses, so a further column of this type
// must be listed here too.
constexpr TypedColumn kColumns[] = {{"tasks", "operation_type"}, {"durable_tasks", "operation_type"}};

// Turns both columns into varchar, rebuilds the type from `values` and turns them back.
StepResult rebuild(Connection& c, const std::vector<std::string>& values) {
    std::vector<std::string> statements;
    for (const auto& col : kColumns) statements.push_back(alter_column_type_sql(col.table, col.column, "varchar"));
    statements.push_back(drop_enum_sql("operation_type"));
    statements.push_back(create_enum_sql("operation_type", values));
    // The cast matches stored text to labels, so a row whose text is not in `values` makes the
    // statement fail.
    for (const auto& col : kColumns)
        statements.push_back(std::string("ALTER TABLE ") + col.table + " ALTER COLUMN " + col.column +
                             " TYPE operation_type USING " + col.column + "::operation_type;");
    return run_each(c, statements);
}

}  // namespace

StepResult add_operation_type_value(Connection& c, const std::string& value, const std::vector<std::string>& previous) {
    auto values = previous;
    // Labels sort in creation order, so the new one sorts last.
    values.push_back(value);
    return rebuild(c, values);
}

StepResult remove_operation_type_value(Connection& c, const std::string& value, const std::vector<std::string>& previous) {
    std::vector<std::string> deletes;
    for (const auto& col : kColumns)
        deletes.push_back(std::string("DELETE FROM ") + col.table + " WHERE " + col.column + " = '" + value + "';");
    // Deleting comes first because a row still holding `value` could not be cast to the rebuilt
    // type.
    if (auto r = run_each(c, deletes); !r) return r;
    return rebuild(c, previous);
}

}  // namespace quelm_controller::migration::common
