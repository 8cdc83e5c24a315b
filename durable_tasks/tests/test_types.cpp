// Registers the test task types before any test reads task data.
#include "support.hpp"

namespace durable_tasks::test {
namespace {

// Ignores the JSON it is given: every call returns a fresh, default-constructed task, so no stored
// field can make this reader fail.
tl::expected<std::unique_ptr<task::DurableTask>, std::string> read_instant(const nlohmann::json&) {
    return std::make_unique<InstantTask>();
}

tl::expected<std::unique_ptr<task::DurableTask>, std::string> read_throwing(const nlohmann::json&) {
    return std::make_unique<ThrowingTask>();
}

// Registration runs as a side effect of initialising this constant, so no test has to call it.
const bool registered = [] {
    quelm_testing::register_counting_task();
    registry::register_durable<DelegatingTask>();
    task::register_task_type(InstantTask::kRegisteredName, &read_instant);
    task::register_task_type(ThrowingTask::kRegisteredName, &read_throwing);
    // Two identical registrations leave this one name registered twice, with the same reader both
    // times.
    task::register_task_type(kTwiceRegistered, &read_instant);
    task::register_task_type(kTwiceRegistered, &read_instant);
    registry::register_delegated<ScriptedDelegated>();
    registry::register_delegated<OtherDelegated>();
    return true;
}();

}  // namespace
}  // namespace durable_tasks::test
