// Texts, JSON reading, schemas and filter operands of the task enumerations.
#include "db/model/durable_task.hpp"
#include "db/model/node.hpp"

#include <quelm/common/serde/record.hpp>

#include <gtest/gtest.h>

namespace quelm_controller::db::model::durable_task {
namespace {

namespace serde = quelm_common::serde;

// Returns the message of a failed read, or "accepted" when the text is read. A wrongly accepted
// text therefore shows up as a plain mismatch in the checks below.
template <typename E>
std::string json_error(std::string_view text) {
    auto read = serde::from_json_text<E>(text);
    return read ? "accepted" : read.error().message;
}

TEST(TaskEnums, JsonReadingAcceptsExactTextsOnly) {
    EXPECT_TRUE(serde::from_json_text<OperationType>("\"stop\"").has_value());
    EXPECT_EQ(*serde::from_json_text<OperationType>("\"restart\""), OperationType::restart);
    // rfind with position 0 returns 0 only if the message begins with this text, so anything the
    // JSON reader appends is left unchecked.
    EXPECT_EQ(json_error<OperationType>("\"Stop\"").rfind(
                  "unknown variant `Stop`, expected one of `add_disk`, `add_iface`, `change`, `create`, `delete`, "
                  "`migrate`, `pause`, `reboot`, `remove_disk`, `remove_iface`, `reset`, `restart`, `resume`, "
                  "`start`, `suspend`, `stop`", 0), 0u)
        << json_error<OperationType>("\"Stop\"");
    EXPECT_EQ(json_error<TaskStatus>("\"running\"").rfind(
                  "unknown variant `running`, expected one of `PENDING`, `RUNNING`, `COMPLETED`, `FAILED`, `CANCELLED`",
                  0), 0u);
    // An empty string is refused like any other unknown text, not read as a default value.
    EXPECT_NE(json_error<TaskStatus>("\"\""), "accepted");
    EXPECT_NE(json_error<OperationType>("\"\""), "accepted");
    EXPECT_NE(json_error<ResourceType>("\"\""), "accepted");
}

TEST(TaskEnums, StoredTextsAndForms) {
    EXPECT_EQ(from_db_text<TaskStatus>("RUNNING").value(), TaskStatus::RUNNING);
    // Database texts are matched by exact case as well, but the message differs from the JSON one:
    // it names the enumeration and does not list the accepted texts.
    EXPECT_EQ(from_db_text<TaskStatus>("running").error().message, "unexpected value for TaskStatus enum: running");
    EXPECT_EQ(from_db_text<ResourceType>("VE").error().message, "unexpected value for ResourceType enum: VE");
    EXPECT_EQ(EnumInfo<OperationType>::texts.size(), 16u);
    EXPECT_EQ(text(ResourceType::ve_template), "ve_template");
    // The debug name is a separate form from the stored text: ve_template against VeTemplate.
    EXPECT_EQ(debug_name(ResourceType::ve_template), "VeTemplate");
    // The enumerator ends in an underscore because delete is a C++ keyword; the JSON text does not
    // carry it.
    EXPECT_EQ(nlohmann::json(OperationType::delete_).dump(), "\"delete\"");
    EXPECT_EQ(openapi_schema<TaskStatus>().dump(),
              R"({"enum":["PENDING","RUNNING","COMPLETED","FAILED","CANCELLED"],"type":"string"})");
    EXPECT_EQ(node::connection_state_from_db("connected").error().message,
              "unexpected value for ConnectionState enum: connected");
}

// Renders one filter for both backends. PostgreSQL needs the cast because it does not compare an
// enumeration column with a text parameter; SQLite holds plain text and takes the bare
// placeholder.
TEST(TaskEnums, FilterOperandIsCastOnPostgresOnly) {
    auto filter = condition::eq(condition::Column("status"), db_operand(TaskStatus::FAILED));
    for (auto [backend, sql] : {std::pair{Backend::Postgres, "status = CAST($1 AS task_status)"},
                                std::pair{Backend::Sqlite, "status = $1"}}) {
        // render writes into both arguments, so each backend gets fresh ones and its placeholder
        // is $1.
        std::string text;
        Params params;
        filter.render(text, params, backend);
        EXPECT_EQ(text, sql);
        // The bound value is the same for both backends; only the SQL around it differs.
        EXPECT_EQ(params, Params{Value("FAILED")});
    }
}

}  // namespace
}  // namespace quelm_controller::db::model::durable_task
