/*
 * Gives GatedTask and UnreadableTask the records their members are read by, then registers both
 * task types, the counting task and the controller's own types from a static initialiser.
 */
#include "durable_test_tasks.hpp"

#include "task/registry.hpp"

#include <durable_tasks/registry.hpp>

namespace quelm_controller::test {

inline const quelm_common::serde::Record<UnreadableTask>& serde_record(quelm_common::serde::tag<UnreadableTask>) {
    static const quelm_common::serde::Record<UnreadableTask> r(
        "UnreadableTask", {quelm_common::serde::field<&UnreadableTask::needed>("needed")});
    return r;
}
inline const quelm_common::serde::Record<GatedTask>& serde_record(quelm_common::serde::tag<GatedTask>) {
    static const quelm_common::serde::Record<GatedTask> r("GatedTask", {});
    return r;
}

namespace {

// The lambda is run for its side effects; the constant just gives it something to initialise.
const bool registered = [] {
    quelm_testing::register_counting_task();
    durable_tasks::registry::register_durable<GatedTask>();
    durable_tasks::registry::register_durable<UnreadableTask>();
    task::register_all_task_types();
    return true;
}();

}  // namespace
}  // namespace quelm_controller::test
