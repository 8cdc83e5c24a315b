// The task record: message and progress rules, the three writers, the records around it.
#include <gtest/gtest.h>

#include "api/openapi.hpp"
#include "api/schema/task.hpp"

#include <quelm/common/log.hpp>
#include <quelm/common/serde/writer.hpp>

namespace quelm_controller::api::schema {
namespace {

using nlohmann::json;
namespace md = db::model::durable_task;

// A stored row in which only status, result and message vary. Some values are given in a form the
// record has to change: the id is in upper case and the times carry offsets or fractions. No
// expected record contains the task_name.
md::Model row(TaskStatus status, std::optional<json> result, std::optional<std::string> message = std::nullopt) {
    md::Model m;
    m.instance_uuid = *quelm_common::uuid::parse("67E55044-10B1-426F-9247-BB680E5FE0C8");
    m.task_name = "not shown";
    m.task_data = json{{"type", "StartVeTask_x"}, {"value", {{"b", 1}, {"a", 2}}}};
    m.status = status;
    m.result = std::move(result);
    m.node_id = "n1";
    m.resource_id = "ve-1";
    m.operation_type = OperationType::remove_iface;
    m.resource_type = ResourceType::vn_template;
    // The third argument is an offset of two hours. It does not move the instant: the record shows
    // 10:11:12.345678Z, in UTC.
    m.created_at = db::Timestamp::from_unix(1769163072, 345678000, 7200);
    m.updated_at = db::Timestamp::from_unix(1769163072, 500000000);
    m.message = std::move(message);
    return m;
}

// Writes through the streaming writer, so members appear in the order in which the type writes
// them. A json object would sort them by key.
template <typename T>
std::string write(const T& v) {
    std::string out;
    quelm_common::serde::JsonWriter w(out);
    w.value(v);
    return out;
}

// Each case runs with ERROR logging of the record's module captured.
struct Built {
    TaskResponse record;
    std::string log;
};
// The filter is set before the capture starts, and the capture is closed before the function
// returns: GoogleTest allows one stdout capture at a time, and the table test calls this once per
// case.
Built build(md::Model m) {
    quelm_common::log::init("quelm_controller::api::schema=error");
    ::testing::internal::CaptureStdout();
    auto r = TaskResponse::from(std::move(m));
    auto log = ::testing::internal::GetCapturedStdout();
    quelm_common::log::init("");
    return {std::move(r), std::move(log)};
}

// Progress follows the status alone: 0 for PENDING and CANCELLED, 50 for RUNNING, 100 for
// COMPLETED and FAILED. The message comes from the message column until the task has finished, and
// for CANCELLED; for COMPLETED and FAILED it comes from the stored result and the column is
// ignored.
TEST(TaskRecord, MessageAndProgressFollowStatusAndOutcome) {
    // column is the message stored in the row, message the one expected in the record; logged
    // tells whether building the record has to write an error.
    struct Case {
        TaskStatus status;
        std::optional<json> result;
        std::optional<std::string> column;
        std::int16_t progress;
        std::optional<std::string> message;
        bool logged;
    };
    // Wrap a value as a stored outcome: err("Aborted") gives {"Err":"Aborted"}.
    const auto ok = [](json v) { return json{{"Ok", std::move(v)}}; };
    const auto err = [](json v) { return json{{"Err", std::move(v)}}; };
    // The outcome decides the text, not the status: FAILED with an "Ok" still yields "ok wins". An
    // "Ok" whose value has no string "message" gives no message and logs an error. "Aborted" is
    // read as a bare string or as an object with null; the text of "Error" is passed on as it is,
    // and "InternalError" puts "Internal error: " before it. A result of another shape (both
    // members, a lower-case "ok", an unknown name) gives the fixed failure text as the message and
    // logs nothing.
    const Case cases[] = {
        {TaskStatus::PENDING, std::nullopt, "queued", 0, "queued", false},
        {TaskStatus::RUNNING, ok({{"message", "x"}}), "half way", 50, "half way", false},
        {TaskStatus::RUNNING, std::nullopt, std::nullopt, 50, std::nullopt, false},
        {TaskStatus::CANCELLED, err("Aborted"), "stopped", 0, "stopped", false},
        {TaskStatus::COMPLETED, std::nullopt, "ignored", 100, std::nullopt, false},
        {TaskStatus::COMPLETED, ok({{"message", "done"}, {"extra", 1}}), "ignored", 100, "done", false},
        {TaskStatus::FAILED, ok({{"message", "ok wins"}}), std::nullopt, 100, "ok wins", false},
        {TaskStatus::COMPLETED, ok(nullptr), std::nullopt, 100, std::nullopt, true},
        {TaskStatus::COMPLETED, ok(json::object()), std::nullopt, 100, std::nullopt, true},
        {TaskStatus::COMPLETED, ok({{"message", 5}}), std::nullopt, 100, std::nullopt, true},
        {TaskStatus::COMPLETED, ok("text"), std::nullopt, 100, std::nullopt, true},
        {TaskStatus::FAILED, err("Aborted"), std::nullopt, 100, "Aborted", false},
        {TaskStatus::FAILED, err({{"Aborted", nullptr}}), std::nullopt, 100, "Aborted", false},
        {TaskStatus::FAILED, err({{"Error", ""}}), std::nullopt, 100, "", false},
        {TaskStatus::FAILED, err({{"Error", "node said no"}}), std::nullopt, 100, "node said no", false},
        {TaskStatus::COMPLETED, err({{"InternalError", "db"}}), std::nullopt, 100, "Internal error: db", false},
        {TaskStatus::FAILED, err({{"Error", 5}}), std::nullopt, 100, "Failed to deserialize task result", false},
        {TaskStatus::FAILED, err({{"Error", "a"}, {"InternalError", "b"}}), std::nullopt, 100,
         "Failed to deserialize task result", false},
        {TaskStatus::FAILED, err("Cancelled"), std::nullopt, 100, "Failed to deserialize task result", false},
        {TaskStatus::FAILED, json{{"Ok", {{"message", "m"}}}, {"Err", "Aborted"}}, std::nullopt, 100,
         "Failed to deserialize task result", false},
        {TaskStatus::FAILED, json{{"ok", {{"message", "m"}}}}, std::nullopt, 100, "Failed to deserialize task result",
         false},
        {TaskStatus::COMPLETED, json("Ok"), std::nullopt, 100, "Failed to deserialize task result", false},
    };
    for (const auto& c : cases) {
        auto built = build(row(c.status, c.result, c.column));
        // Names the case in a failure; NULL stands for a row without a result, as opposed to a
        // JSON null inside one.
        const auto what = std::string(md::text(c.status)) + " " + (c.result ? c.result->dump() : "NULL");
        EXPECT_EQ(built.record.progress, c.progress) << what;
        EXPECT_EQ(built.record.message, c.message) << what;
        // The logged id is in lower case although the row was built from upper-case text. The
        // cases that log nothing need a completely empty capture.
        if (c.logged)
            EXPECT_NE(built.log.find("ERROR quelm_controller::api::schema: Failed to deserialize task result for task "
                                     "67e55044-10b1-426f-9247-bb680e5fe0c8"),
                      std::string::npos)
                << what << built.log;
        else
            EXPECT_EQ(built.log, "") << what;
    }
    // Each record built from an unreadable "Ok" logs once.
    auto twice = build(row(TaskStatus::COMPLETED, ok(nullptr)));
    // One newline is one log line, so the error is not repeated within a single conversion.
    EXPECT_EQ(std::count(twice.log.begin(), twice.log.end(), '\n'), 1) << twice.log;
}

TEST(TaskRecord, WritersShareMembersOrderAndValues) {
    auto m = row(TaskStatus::COMPLETED, json{{"Ok", {{"message", "done"}}}});
    // Both columns are emptied to show that a missing id is written as "" and not as null, unlike
    // completed_at in the same record.
    m.node_id.reset();
    m.resource_id.reset();
    auto r = TaskResponse::from(std::move(m));
    const std::string own =
        R"({"task_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","operation_type":"remove_iface",)"
        R"("resource_type":"vn_template","resource_id":"","node_id":"","status":"COMPLETED","progress":100,)"
        R"("message":"done","parameters":{"type":"StartVeTask_x","value":{"a":2,"b":1}},)"
        R"("created_at":"2026-01-23T10:11:12.345678Z","updated_at":"2026-01-23T10:11:12.500Z","completed_at":null})";
    // The record has its own member order, but its parameters are a json object and come out
    // sorted: the row gave "b" before "a".
    EXPECT_EQ(write(r), own);
    // The answer to the delete request is the bare record, without a member around it.
    EXPECT_EQ(write(TasksDeleteResponse{r}), own);
    // Same members and values as above, but through a json object, hence sorted by key from
    // "completed_at" to "updated_at".
    EXPECT_EQ(quelm_common::serde::to_json_text(to_json_value(r)),
              R"({"completed_at":null,"created_at":"2026-01-23T10:11:12.345678Z","message":"done","node_id":"",)"
              R"("operation_type":"remove_iface","parameters":{"type":"StartVeTask_x","value":{"a":2,"b":1}},)"
              R"("progress":100,"resource_id":"","resource_type":"vn_template","status":"COMPLETED",)"
              R"("task_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","updated_at":"2026-01-23T10:11:12.500Z"})");
    EXPECT_EQ(write(TasksResponse{}), R"({"tasks":[],"meta":null})");
    // The two kinds of empty differ: the count without a value is written as null, while the
    // cursor, present but with no entries, is written as [].
    EXPECT_EQ(write(TasksResponse{{r}, ListMeta{200, std::nullopt, std::vector<std::string>{}, {}}}),
              R"({"tasks":[)" + own + R"(],"meta":{"limit":200,"count":null,"cursor":[],"sort":[]}})");
    EXPECT_EQ(write(TaskNotFoundResponse{"Task not found", "x"}), R"({"error":"Task not found","task_id":"x"})");
}

// The fraction has 0, 3, 6 or 9 digits, the shortest group that loses nothing: 500000000 ns gives
// ".500", 123456000 ns gives ".123456", and 1 ns needs all nine digits.
TEST(TaskRecord, TimesAreUtcWithTheFewestExactFractionDigits) {
    const std::pair<std::uint32_t, const char*> cases[] = {
        {0, "2026-01-23T08:11:12Z"},
        {500000000, "2026-01-23T08:11:12.500Z"},
        {123456000, "2026-01-23T08:11:12.123456Z"},
        {1, "2026-01-23T08:11:12.000000001Z"},
    };
    for (const auto& [nanos, text] : cases) {
        auto m = row(TaskStatus::RUNNING, std::nullopt);
        // The offset of minus one hour must not show: the local reading would be 07:11:12, the
        // expected text is 08:11:12Z. The row is RUNNING, so the record takes the column over
        // whatever the status is.
        m.completed_at = db::Timestamp::from_unix(1769155872, nanos, -3600);
        auto completed = TaskResponse::from(std::move(m)).completed_at;
        ASSERT_TRUE(completed);
        EXPECT_EQ(task_time_text(*completed), text);
    }
}

// Without the key the switch is off, and other keys are no error. A repeated key is refused even
// when both values agree, and only the words true and false are accepted.
TEST(TaskRecord, WithTasksSwitch) {
    auto read = [](std::string_view q) { return WithTasksParam::read(quelm_common::serde::QueryPairs::parse(q)); };
    EXPECT_TRUE(read("with_tasks=true")->with_tasks);
    EXPECT_FALSE(read("with_tasks=false")->with_tasks);
    EXPECT_FALSE(read("other=1")->with_tasks);
    // rejection_text() puts "Failed to deserialize query string: " in front, the form the client
    // is sent; text() in the last check has the field and the reason only.
    EXPECT_EQ(read("with_tasks=true&with_tasks=true").error().rejection_text(),
              "Failed to deserialize query string: with_tasks: unsupported value");
    EXPECT_EQ(read("with_tasks=yes").error().text(), "with_tasks: provided string was not `true` or `false`");
}

TEST(TaskRecord, OpenApiSchemas) {
    // The delimiter J is needed because the descriptions contain a parenthesis followed by a
    // quote, as in "(0-100)", which would end a plain raw string. Comparing json ignores the order
    // of object members but not that of arrays, so the order of "required" counts. message and
    // completed_at may be null and are not required; resource_id and node_id are plain strings,
    // which fits the "" written for a missing one.
    EXPECT_EQ(components::task_response(), json::parse(R"J({"type":"object",
      "required":["task_id","operation_type","resource_type","resource_id","node_id","status","progress","parameters",
                  "created_at","updated_at"],
      "properties":{
        "task_id":{"type":"string","description":"Unique task identifier"},
        "operation_type":{"$ref":"#/components/schemas/OperationType",
                          "description":"Type of operation (create, start, stop, delete, reboot)"},
        "resource_type":{"$ref":"#/components/schemas/ResourceType",
                         "description":"Target resource type (vm, network, etc.)"},
        "resource_id":{"type":"string","description":"Target resource ID"},
        "node_id":{"type":"string","description":"Node ID where the operation is executed"},
        "status":{"$ref":"#/components/schemas/TaskStatus","description":"Current task status"},
        "progress":{"type":"integer","format":"int32","description":"Operation progress (0-100)"},
        "message":{"type":["string","null"],"description":"Task result message or error details"},
        "parameters":{"description":"Task parameters"},
        "created_at":{"type":"string","format":"date-time","description":"Timestamp when task was created"},
        "updated_at":{"type":"string","format":"date-time","description":"Timestamp when task was last updated"},
        "completed_at":{"type":["string","null"],"format":"date-time",
                        "description":"Timestamp when task was completed (if applicable)"}}})J"));
    // Only "tasks" is required; "meta" may be null, which is what the default TasksResponse
    // writes.
    EXPECT_EQ(components::tasks_response(), json::parse(R"J({"type":"object","required":["tasks"],"properties":{
        "tasks":{"type":"array","items":{"$ref":"#/components/schemas/TaskResponse"},"description":"List of tasks"},
        "meta":{"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/ListMeta"}],"description":"List metadata"}}})J"));
    EXPECT_EQ(components::task_not_found_response(), json::parse(R"J({"type":"object","required":["error","task_id"],
        "properties":{"error":{"type":"string","description":"Error message"},
                      "task_id":{"type":"string","description":"The task ID that was not found"}}})J"));
    // A response component and not a schema: it has a description and a content map. The allOf
    // around the single reference gives room for a description beside it.
    EXPECT_EQ(components::tasks_delete_response(), json::parse(R"J({"description":"Task to cleanup task list was started",
        "content":{"application/json":{"schema":{"allOf":[{"$ref":"#/components/schemas/TaskResponse",
            "description":"Task information for the async operation"}]}}}})J"));
    EXPECT_EQ(components::with_tasks_param(), json::parse(R"J({"name":"with_tasks","in":"query","required":false,
        "description":"Include running tasks for this resource (defaults to false)","schema":{"type":"boolean"}})J"));
    std::vector<std::string> names;
    for (const auto& c : components::task_response_components()) names.push_back(c.name);
    // The order is part of the check, and the line below relies on it: entry 0 is OperationType,
    // whose list of values ends with "stop".
    EXPECT_EQ(names, (std::vector<std::string>{"OperationType", "ResourceType", "TaskStatus", "TaskResponse"}));
    EXPECT_EQ(components::task_response_components()[0].schema["enum"].back(), "stop");
}

}  // namespace
}  // namespace quelm_controller::api::schema
