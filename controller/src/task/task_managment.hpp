// The task cleanup: deletes the finished tasks created at or before a cut-off.
#pragma once

#include <durable_tasks/task.hpp>

#include <quelm/common/datetime.hpp>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace quelm_controller::task::task_managment {

struct DeleteTasksTask final : durable_tasks::task::DurableTask {
    static constexpr std::string_view kRegisteredName = "DeleteTasksTask_ec503806-8f92-4c2e-bf78-ae68afc2370c";

    quelm_common::datetime::DateTime before;
    std::string request_id;

    DeleteTasksTask() = default;
    DeleteTasksTask(quelm_common::datetime::DateTime cut_off, std::string request)
        : before(cut_off), request_id(std::move(request)) {}

    // {"before": <RFC 3339>, "request_id": ...}.
    tl::expected<void, durable_tasks::Error> write_value(nlohmann::json& out) const override;
    // One recorded step deletes the rows and stores {"Ok": <count>}; the result is
    // {"message": "Tasks deleted"}.
    boost::asio::awaitable<durable_tasks::task::TaskResult> run(durable_tasks::context::TaskContext& context) override;
    std::string_view registered_name() const override { return kRegisteredName; }

    // The registry's reader of the stored members.
    static tl::expected<std::unique_ptr<durable_tasks::task::DurableTask>, std::string> read(const nlohmann::json& value);
};

}  // namespace quelm_controller::task::task_managment
