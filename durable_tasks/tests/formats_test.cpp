// Stored task data, outcomes and failures: what the readers accept and the texts they refuse with.
#include "support.hpp"

#include <durable_tasks/delegated_task.hpp>
#include <durable_tasks/task.hpp>

#include <gtest/gtest.h>

namespace durable_tasks::test {
namespace {

using nlohmann::json;

// Checks stored JSON forms by exact text: readers get well-formed and malformed values, and what
// they return or refuse with is compared. The name lists in the expected texts are built here from
// the registries, so registering another type leaves the tables as they are. Two names are joined
// by "or", while three or more read "one of `a`, `b`, `c`". Later tests read and rewrite outcomes,
// convert failures between layers and exercise the type-keyed map.
std::string names_list(const std::vector<std::string>& names) {
    std::string out = names.size() > 2 ? "one of " : "";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += names.size() > 2 ? ", " : " or ";
        out += "`" + names[i] + "`";
    }
    return out;
}

std::string counting() { return std::string(quelm_testing::CountingTask::kRegisteredName); }

// Cases go from the outside in: no readable type, an unknown name, then a value of the wrong
// shape. An array value is read by position, so one element is too short and three are too many
// for the two fields. A name registered twice is known, yet refused.
TEST(TaskData, ParseTaskRefusals) {
    const std::string all_durable = names_list(task::registered_names());
    const struct {
        json data;
        std::string error;
    } cases[] = {
        {json("text"), "Missing type in task data"},
        {json(5), "Missing type in task data"},
        {json::array({counting(), {}}), "Missing type in task data"},
        {json{{"value", json::object()}}, "Missing type in task data"},
        {json{{"type", 7}, {"value", json::object()}}, "Missing type in task data"},
        {json{{"type", "CountingTask"}, {"value", json::object()}},
         "unknown variant `CountingTask`, expected " + all_durable},
        {json{{"type", std::string(ScriptedDelegated::kRegisteredName)}, {"value", json::object()}},
         "unknown variant `" + std::string(ScriptedDelegated::kRegisteredName) + "`, expected " + all_durable},
        {json{{"type", counting()}}, "invalid type: unit value, expected struct CountingTask"},
        {json{{"type", counting()}, {"value", json{{"factor", 1}}}}, "missing field `label`"},
        {json{{"type", counting()}, {"value", json::object()}}, "missing field `label`"},
        {json{{"type", counting()}, {"value", json{{"label", "a"}, {"factor", "x"}}}},
         "invalid type: string \"x\", expected u64"},
        {json{{"type", counting()}, {"value", json::array({"a"})}},
         "invalid length 1, expected struct CountingTask with 2 elements"},
        {json{{"type", counting()}, {"value", json::array({"a", 1, 2})}},
         "invalid length 3, expected fewer elements in array"},
        {json{{"type", counting()}, {"value", 3}}, "invalid type: integer `3`, expected struct CountingTask"},
        {json{{"type", std::string(kTwiceRegistered)}, {"value", json::object()}},
         "DurableTask name \"" + std::string(kTwiceRegistered) + "\" is registered more than once"},
    };
    for (const auto& c : cases) {
        auto parsed = task::parse_task(Uuid::new_v4(), c.data);
        // Must stop the test here, since error() may only be read when there is no value.
        ASSERT_FALSE(parsed.has_value()) << c.data.dump();
        EXPECT_EQ(parsed.error().message(), c.error) << c.data.dump();
    }
}

// The same stored shape as durable data, with its own texts: a missing type is reported as a
// missing field, and a string or array by its kind, where parse_task has one text for all of
// these. Durable names are unknown here.
TEST(TaskData, DelegatedDataRefusals) {
    const std::string all_delegated = names_list(delegated_task::registered_names());
    const struct {
        json data;
        std::string error;
    } cases[] = {
        {json{{"value", json::object()}}, "missing field `type`"},
        {json("x"), "invalid type: string \"x\", expected DelegatedTask"},
        {json::array(), "invalid type: sequence, expected DelegatedTask"},
        {json{{"type", counting()}, {"value", json::object()}},
         "unknown variant `" + counting() + "`, expected " + all_delegated},
        {json{{"type", std::string(ScriptedDelegated::kRegisteredName)}},
         "invalid type: unit value, expected struct ScriptedDelegated"},
    };
    for (const auto& c : cases) {
        auto read = delegated_task::read_task_data(c.data);
        ASSERT_FALSE(read.has_value()) << c.data.dump();
        EXPECT_EQ(read.error().message(), c.error) << c.data.dump();
    }
}

// Follows one task to stored JSON and back: create_new_task gives the name, id and data,
// parse_task rebuilds the object, and write_value must then give the same value again.
TEST(TaskData, CreatedDataRoundTripsAndListsMembersByName) {
    auto created = task::create_new_task(std::make_unique<quelm_testing::CountingTask>("a", 4));
    ASSERT_TRUE(created.has_value());
    EXPECT_EQ(created->name, counting());
    EXPECT_EQ(created->id.version(), 4u);
    // The JSON library keeps object members sorted by name, so `factor` comes before `label`
    // whatever order the fields are written in.
    EXPECT_EQ(created->data.dump(), R"({"type":")" + counting() + R"(","value":{"factor":4,"label":"a"}})");

    // Members that no field claims are ignored both beside `type` and inside `value`, so data with
    // additions still loads.
    json with_extras = created->data;
    with_extras["other"] = json::array({1});
    with_extras["value"]["unknown"] = true;
    auto parsed = task::parse_task(created->id, with_extras);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    EXPECT_EQ(parsed->name, counting());
    EXPECT_EQ(parsed->id, created->id);
    json rewritten = json::object();
    ASSERT_TRUE(parsed->task->write_value(rewritten).has_value());
    EXPECT_EQ(rewritten, created->data["value"]);

    // An array fills the fields by position, so "b" becomes the label and 2 the factor.
    auto from_array = task::parse_task(created->id, json{{"type", counting()}, {"value", json::array({"b", 2})}});
    ASSERT_TRUE(from_array.has_value());
    EXPECT_EQ(static_cast<quelm_testing::CountingTask&>(*from_array->task).label, "b");
}

// A case gives either an outcome, which is also written back, or nullopt with the refusal text.
// `Ok` or `Err` must be the single key, and a bare string serves only for `Aborted`, the one
// variant without content. `Ok` with null is a success holding null.
TEST(Outcomes, TaskOutcomeReading) {
    using task::PersistentTaskError;
    const struct {
        json stored;
        std::optional<task::TaskOutcome> outcome;
        std::string error;
    } cases[] = {
        {json{{"Ok", nullptr}}, task::TaskOutcome(json()), ""},
        {json{{"Ok", json{{"message", "m"}}}}, task::TaskOutcome(json{{"message", "m"}}), ""},
        {json{{"Err", "Aborted"}}, task::TaskOutcome(tl::unexpected(PersistentTaskError::aborted())), ""},
        {json{{"Err", json{{"Aborted", nullptr}}}}, task::TaskOutcome(tl::unexpected(PersistentTaskError::aborted())), ""},
        {json{{"Err", json{{"Error", "e"}}}}, task::TaskOutcome(tl::unexpected(PersistentTaskError::error("e"))), ""},
        {json{{"Err", json{{"InternalError", "i"}}}},
         task::TaskOutcome(tl::unexpected(PersistentTaskError::internal_error("i"))), ""},
        {json{{"Err", "Error"}}, std::nullopt, "invalid type: unit variant, expected newtype variant"},
        {json{{"Err", "InternalError"}}, std::nullopt, "invalid type: unit variant, expected newtype variant"},
        {json("Ok"), std::nullopt, "invalid type: unit variant, expected newtype variant"},
        {json("Err"), std::nullopt, "invalid type: unit variant, expected newtype variant"},
        {json::object(), std::nullopt, "invalid value: map, expected map with a single key"},
        {json{{"Ok", 1}, {"Err", 2}}, std::nullopt, "invalid value: map, expected map with a single key"},
        {json{{"Done", 1}}, std::nullopt, "unknown variant `Done`, expected `Ok` or `Err`"},
        {json{{"Err", json{{"Broken", "x"}}}}, std::nullopt,
         "unknown variant `Broken`, expected one of `Aborted`, `Error`, `InternalError`"},
        {json{{"Err", json{{"Error", 5}}}}, std::nullopt, "invalid type: integer `5`, expected a string"},
        {json(5), std::nullopt, "invalid type: integer `5`, expected string or map"},
        {json(nullptr), std::nullopt, "invalid type: unit value, expected string or map"},
        {json::array(), std::nullopt, "invalid type: sequence, expected string or map"},
    };
    for (const auto& c : cases) {
        auto read = task::read_outcome(c.stored);
        if (c.outcome) {
            // The streamed error() is evaluated only when the assertion fails, so it is not read
            // from a success.
            ASSERT_TRUE(read.has_value()) << c.stored.dump() << ": " << read.error();
            EXPECT_EQ(*read, *c.outcome) << c.stored.dump();
            // The contains() check must come first, because indexing a const JSON object by an
            // absent key is not allowed.
            const bool object_aborted = c.stored.contains("Err") && c.stored["Err"].is_object() &&
                                        c.stored["Err"].contains("Aborted");
            // Both forms of `Aborted` are read but one is written: {"Err": {"Aborted": null}}
            // comes back as {"Err": "Aborted"}. The other accepted cases come back as stored.
            const json rewritten = object_aborted ? json{{"Err", "Aborted"}} : c.stored;
            EXPECT_EQ(task::write_outcome(*read), rewritten);
        } else {
            ASSERT_FALSE(read.has_value()) << c.stored.dump();
            EXPECT_EQ(read.error(), c.error) << c.stored.dump();
        }
    }
}

// Delegated outcomes have `Lost` in place of `Aborted`, with the same two accepted forms and the
// string form when written.
TEST(Outcomes, DelegatedOutcomeReading) {
    using delegated_task::DelegatedTaskError;
    using delegated_task::DelegatedTaskOutcome;
    EXPECT_EQ(*delegated_task::read_outcome(json{{"Err", "Lost"}}), DelegatedTaskOutcome(tl::unexpected(DelegatedTaskError::lost())));
    EXPECT_EQ(*delegated_task::read_outcome(json{{"Err", json{{"Lost", nullptr}}}}),
              DelegatedTaskOutcome(tl::unexpected(DelegatedTaskError::lost())));
    EXPECT_EQ(*delegated_task::read_outcome(json{{"Err", json{{"Error", "x"}}}}),
              DelegatedTaskOutcome(tl::unexpected(DelegatedTaskError::error("x"))));
    EXPECT_EQ(delegated_task::read_outcome(json{{"Err", "Aborted"}}).error(),
              "unknown variant `Aborted`, expected one of `Lost`, `Error`, `InternalError`");
    EXPECT_EQ(delegated_task::read_outcome(json("Ok")).error(), "invalid type: unit variant, expected newtype variant");
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(delegated_task::write_outcome(tl::unexpected(DelegatedTaskError::lost())), (json{{"Err", "Lost"}}));
    EXPECT_EQ(delegated_task::write_outcome(tl::unexpected(DelegatedTaskError::internal_error("i"))),
              (json{{"Err", json{{"InternalError", "i"}}}}));
}

// Takes failures from task error to stored error and back, and from delegated error to task error.
// Kinds survive, except that a lost sub-task becomes an ordinary error.
TEST(Outcomes, FailureConversionsKeepTheOuterMessage) {
    using task::PersistentTaskError;
    const auto with_cause = TaskError::failed(Error("outer", Error("inner")));
    // Only the outermost message is kept; the cause "inner" does not reach the stored form.
    EXPECT_EQ(PersistentTaskError::from(with_cause), PersistentTaskError::error("outer"));
    EXPECT_EQ(PersistentTaskError::from(TaskError::aborted()), PersistentTaskError::aborted());
    EXPECT_EQ(PersistentTaskError::from(TaskError::internal("i")), PersistentTaskError::internal_error("i"));

    const auto lost = TaskError::from(delegated_task::DelegatedTaskError::lost());
    EXPECT_EQ(lost.kind, TaskError::Kind::Error);
    // The stored failure has no variant for a lost sub-task, so the text alone carries the loss.
    EXPECT_EQ(task::write_outcome(tl::unexpected(PersistentTaskError::from(lost))),
              (json{{"Err", json{{"Error", "Subtask was lost"}}}}));
    EXPECT_EQ(TaskError::from(delegated_task::DelegatedTaskError::internal_error("x")).kind, TaskError::Kind::InternalError);
    EXPECT_EQ(TaskError::from(PersistentTaskError::aborted()).kind, TaskError::Kind::Aborted);
    EXPECT_EQ(TaskError::from(PersistentTaskError::error("e")).error.message(), "e");
}

// Values are keyed by their exact type, and insert returns the value it displaces, or nullopt for
// the first of its type.
TEST(Extensions, OneValuePerTypeTheLaterKept) {
    TypeMap map;
    EXPECT_EQ(map.get<int>(), nullptr);
    EXPECT_EQ(map.insert(1), std::nullopt);
    // 2 - 1 is 1, the value displaced by the second insert.
    EXPECT_EQ(map.insert(2), std::optional<int>(2 - 1));
    map.insert(std::string("s"));
    ASSERT_NE(map.get<int>(), nullptr);
    EXPECT_EQ(*map.get<int>(), 2);
    EXPECT_EQ(*map.get<std::string>(), "s");
    // A stored int is not found as a double: lookup converts nothing.
    EXPECT_EQ(map.get<double>(), nullptr);
    TypeMap copy = map;
    EXPECT_EQ(*copy.get<std::string>(), "s");
}

}  // namespace
}  // namespace durable_tasks::test
