// A durable task type for tests and benchmarks: two counted steps.
//
// CountingTask {"label": text, "factor": u64} runs step 0 (yields factor) and step 1 (yields
// 2 × factor) and ends with {"sum": 3 × factor}. Every action that runs counts itself under
// the task id, so a test sees which steps ran and which were replayed. A binary registers the
// type with register_counting_task() before it reads any task data.
#pragma once

#include <durable_tasks/context.hpp>
#include <durable_tasks/registry.hpp>
#include <durable_tasks/task.hpp>

#include <quelm/common/serde/record.hpp>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace quelm_testing {

class StepCounters {
public:
    static StepCounters& instance() {
        static StepCounters counters;
        return counters;
    }
    void bump(const quelm_common::uuid::Uuid& task, std::uint64_t step) {
        std::lock_guard lock(mutex_);
        ++counts_[{task, step}];
    }
    int count(const quelm_common::uuid::Uuid& task, std::uint64_t step) {
        std::lock_guard lock(mutex_);
        auto it = counts_.find({task, step});
        return it == counts_.end() ? 0 : it->second;
    }
    // Actions run, over all tasks.
    int total() {
        std::lock_guard lock(mutex_);
        int sum = 0;
        for (const auto& [key, n] : counts_) sum += n;
        return sum;
    }

private:
    std::mutex mutex_;
    std::map<std::pair<quelm_common::uuid::Uuid, std::uint64_t>, int> counts_;
};

struct CountingTask final : durable_tasks::task::DurableTask {
    static constexpr std::string_view kRegisteredName = "CountingTask_5b0f2c9e-3d4a-4e8b-9a61-2f7c8d9e0a1b";

    std::string label;
    std::uint64_t factor = 0;

    CountingTask() = default;
    CountingTask(std::string l, std::uint64_t f) : label(std::move(l)), factor(f) {}

    tl::expected<void, durable_tasks::Error> write_value(nlohmann::json& out) const override {
        out["label"] = label;
        out["factor"] = factor;
        return {};
    }
    std::string_view registered_name() const override { return kRegisteredName; }

    boost::asio::awaitable<durable_tasks::task::TaskResult> run(durable_tasks::context::TaskContext& ctx) override {
        using durable_tasks::task::TaskError;
        const auto id = ctx.task_id();
        const std::uint64_t f = factor;
        auto first = co_await ctx.run<std::uint64_t>([id, f]() -> boost::asio::awaitable<tl::expected<std::uint64_t, TaskError>> {
            StepCounters::instance().bump(id, 0);
            co_return f;
        });
        if (!first) co_return tl::unexpected(TaskError::from(first.error()));
        auto second = co_await ctx.run<std::uint64_t>([id, f]() -> boost::asio::awaitable<tl::expected<std::uint64_t, TaskError>> {
            StepCounters::instance().bump(id, 1);
            co_return 2 * f;
        });
        if (!second) co_return tl::unexpected(TaskError::from(second.error()));
        co_return nlohmann::json{{"sum", *first + *second}};
    }
};

inline const quelm_common::serde::Record<CountingTask>& serde_record(quelm_common::serde::tag<CountingTask>) {
    static const quelm_common::serde::Record<CountingTask> r("CountingTask", {
        quelm_common::serde::field<&CountingTask::label>("label"),
        quelm_common::serde::field<&CountingTask::factor>("factor"),
    });
    return r;
}

inline void register_counting_task() { durable_tasks::registry::register_durable<CountingTask>(); }

}  // namespace quelm_testing
