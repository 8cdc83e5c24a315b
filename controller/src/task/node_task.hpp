// The durable task type of one node operation: {node_id, request}, run by the simple node
// task runner. A type is named by its spec:
//
//   struct Spec {
//       using Request = dto::compute::StartVe;
//       static constexpr std::string_view kRegisteredName = "StartVeTask_<uuid>";
//       static constexpr std::string_view kDisplayName = "VE start";
//       static constexpr auto kOperation = &app::node::NodeManager::start_ve;
//   };
#pragma once

#include "dto/compute/json.hpp"
#include "task/simple_node_task.hpp"

#include <durable_tasks/task.hpp>

#include <quelm/common/serde/record.hpp>
#include <quelm/common/serde/writer.hpp>

#include <nlohmann/json.hpp>

#include <exception>
#include <string>
#include <string_view>

namespace quelm_controller::task::node_task {

template <class Spec>
struct NodeTask final : durable_tasks::task::DurableTask {
    using Request = typename Spec::Request;
    static constexpr std::string_view kRegisteredName = Spec::kRegisteredName;
    static constexpr std::string_view kDisplayName = Spec::kDisplayName;

    std::string node_id;
    Request request;

    NodeTask() = default;
    NodeTask(std::string node, Request r) : node_id(std::move(node)), request(std::move(r)) {}

    // {"node_id": ..., "request": <the record with every member, absent ones as null>}.
    tl::expected<void, durable_tasks::Error> write_value(nlohmann::json& out) const override {
        std::string text;
        quelm_common::serde::JsonWriter writer(text);
        writer.value(request);
        try {
            out = nlohmann::json{{"node_id", node_id}, {"request", nlohmann::json::parse(text)}};
        } catch (const std::exception& e) {
            return tl::unexpected(durable_tasks::Error(e.what()));
        }
        return {};
    }

    boost::asio::awaitable<durable_tasks::task::TaskResult> run(durable_tasks::context::TaskContext& context) override {
        auto body = simple_node_task::run_simple_node_task<Request>(context, std::move(node_id), kDisplayName,
                                                                    std::move(request), Spec::kOperation);
        co_return co_await std::move(body);
    }

    std::string_view registered_name() const override { return kRegisteredName; }
};

template <class Spec>
const quelm_common::serde::Record<NodeTask<Spec>>& serde_record(quelm_common::serde::tag<NodeTask<Spec>>) {
    using T = NodeTask<Spec>;
    static const quelm_common::serde::Record<T> record(
        Spec::kRegisteredName.substr(0, Spec::kRegisteredName.find('_')),
        {quelm_common::serde::field<&T::node_id>("node_id"), quelm_common::serde::field<&T::request>("request")});
    return record;
}

}  // namespace quelm_controller::task::node_task

// One node operation task type: its spec and its name.
#define QUELM_NODE_TASK(Name, Record, registered, display, method)                         \
    struct Name##Spec {                                                                    \
        using Request = ::quelm_controller::dto::compute::Record;                          \
        static constexpr std::string_view kRegisteredName = registered;                    \
        static constexpr std::string_view kDisplayName = display;                          \
        static constexpr auto kOperation = &::quelm_controller::app::node::NodeManager::method; \
    };                                                                                     \
    using Name = ::quelm_controller::task::node_task::NodeTask<Name##Spec>;
