// The failure log's verdicts on repeated failures.
#include <durable_tasks/failure_log.hpp>

#include <gtest/gtest.h>

namespace durable_tasks::failure_log {
namespace {

using quelm_common::uuid::Uuid;

// Drives one id through the log with hand-made time points, so the ten-minute period needs no
// waiting.
TEST(FailureLog, RepeatsGoQuietForTenMinutes) {
    FailureLog failures;
    const Uuid a = Uuid::new_v4();
    const auto t0 = FailureLog::Clock::now();
    EXPECT_TRUE(failures.report(a, "x", t0));
    EXPECT_FALSE(failures.report(a, "x", t0 + std::chrono::minutes(9)));
    EXPECT_TRUE(failures.report(a, "y", t0 + std::chrono::minutes(9)));
    EXPECT_FALSE(failures.report(a, "y", t0 + std::chrono::minutes(18)));
    // Eleven minutes after the report at 9; the silenced one at 18 restarted nothing.
    EXPECT_TRUE(failures.report(a, "y", t0 + std::chrono::minutes(20)));
    failures.retain({});
    EXPECT_EQ(failures.size(), 0u);
    // Loud one minute after a report, because retain emptied the log.
    EXPECT_TRUE(failures.report(a, "y", t0 + std::chrono::minutes(21)));
}

}  // namespace
}  // namespace durable_tasks::failure_log
