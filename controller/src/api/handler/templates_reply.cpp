#include "api/handler/templates_reply.hpp"

#include "api/openapi.hpp"
#include "api/schema/task.hpp"

#include <quelm/common/serde/writer.hpp>

namespace quelm_controller::api::handler::reply {

using quelm_server::Response;

Response invalid_pagination(std::string_view details) {
    return json_value(400, {{"details", details}, {"error", "Invalid pagination parameters"}});
}

Response database_error(std::string_view details) {
    return json_value(500, {{"details", details}, {"error", "Database error"}});
}

boost::asio::awaitable<Response> start_task(const app::AppState& state, const std::string& resource_id,
                                            const std::string& node_id,
                                            std::unique_ptr<durable_tasks::task::DurableTask> task,
                                            std::string_view display_name,
                                            db::model::durable_task::ResourceType resource_type,
                                            db::model::durable_task::OperationType operation_type) {
    std::optional<std::string> resource = resource_id;
    std::optional<std::string> node = node_id;
    std::string display(display_name);
    auto started = co_await state.create_and_execute_task(resource, node, std::move(task), display,
                                                          resource_type, operation_type);
    if (!started) co_return json_value(static_cast<int>(started.error().status), started.error().body);
    co_return json(202, schema::VmOperationResponse{schema::TaskResponse::from(std::move(*started))});
}

std::optional<schema::ListMeta> list_meta(const list::PaginationQuery& query, const list::PaginationParams& page,
                                          std::optional<std::uint64_t> count,
                                          std::optional<std::vector<std::string>> cursor) {
    if (!query.names_paging()) return std::nullopt;
    return schema::ListMeta{page.limit, count, std::move(cursor), page.sort};
}

}  // namespace quelm_controller::api::handler::reply

namespace quelm_controller::api::handler::doc {

using nlohmann::json;

json json_content(std::string_view component) {
    return {{"application/json", {{"schema", components::ref(component)}}}};
}

json described(std::string_view description) { return {{"description", description}}; }

json described(std::string_view description, std::string_view component) {
    return {{"description", description}, {"content", json_content(component)}};
}

}  // namespace quelm_controller::api::handler::doc
