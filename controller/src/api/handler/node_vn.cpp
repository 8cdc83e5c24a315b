/*
 * Serves four endpoints for the virtual networks of one node: list, get, create and delete. Each
 * handler takes its path, query and body parts out of the request one at a time and answers with
 * the extractor's own response as soon as one is refused, so no later work starts on bad input.
 * The reads answer directly, while create and delete wrap their input in a durable task and return
 * whatever resource_tasks::start_task answers. The operations() function at the end ties each
 * handler to its route, its OpenAPI entry and the schemas that entry names.
 */
#include "api/handler/operations.hpp"
#include "api/handler/doc.hpp"
#include "api/handler/reply.hpp"
#include "app/state.hpp"
#include "api/handler/resource_tasks.hpp"
#include "api/handler/vn_list.hpp"
#include "api/list/docs.hpp"
#include "api/filter/documentation.hpp"
#include "api/schema/node.hpp"
#include "api/schema/task.hpp"
#include "api/schema/ve.hpp"
#include "api/schema/vn.hpp"
#include "db/repository/vn.hpp"
#include "task/vn.hpp"

#include <quelm/common/log.hpp>
#include <quelm/server/extract.hpp>
#include <quelm/server/extract_body.hpp>

namespace quelm_controller::api::handler::node_vn {

namespace {

constexpr std::string_view kTarget = "quelm_controller::api::handler::node_vn";
using db::model::durable_task::OperationType;
using db::model::durable_task::ResourceType;
using db::repository::vn::VnRepository;
using nlohmann::json;
using doc::described;
using doc::json_content;
using doc::path_param;
using quelm_server::Request;
using quelm_server::Response;
namespace extract = quelm_server::extract;

// Reuses the cluster-wide listing of the vn module: the node-level query is converted to a cluster
// query, pinned to the node from the path, and passed to vn::list_page.
boost::asio::awaitable<Response> list_node_vns(SharedState state, Request request) {
    auto node_id = extract::path_text(request, "node_id");
    if (!node_id) co_return std::move(node_id.error());
    auto query = extract::query(request, list::PaginationQuery::read);
    if (!query) co_return std::move(query.error());
    auto name = extract::query(request, schema::NodeVirtualNetworkQuery::read);
    if (!name) co_return std::move(name.error());
    auto with_tasks = extract::query(request, schema::WithTasksParam::read);
    if (!with_tasks) co_return std::move(with_tasks.error());
    // The node comes from the path; a "node_id" key of the query string plays no part.
    auto filter = schema::to_cluster_query(*name);
    // For /nodes/n1/vns this sets the filter to eq with the single value "n1", replacing anything
    // the conversion left in node_id. The path string is moved out here, so it must not be read
    // afterwards.
    filter.node_id = filter::EnumFilterValue<std::string>{filter::FilterOperator::eq, {std::move(*node_id)}};
    // Awaiting here, instead of handing the awaitable on, keeps this coroutine's frame alive, and
    // with it the query, the filter and the shared state, until the page is built.
    co_return co_await vn::list_page(*state, *query, filter, with_tasks->with_tasks);
}

// Looks up one network by the pair of name and node. All three inputs are extracted before any 404
// is considered, so a malformed query is refused even when the network does not exist.
boost::asio::awaitable<Response> get_node_vn(SharedState state, Request request) {
    auto node_key = extract::path_key(request, "node_id");
    if (!node_key) co_return std::move(node_key.error());
    auto name_key = extract::path_key(request, "name");
    if (!name_key) co_return std::move(name_key.error());
    auto with_tasks = extract::query(request, schema::WithTasksParam::read);
    if (!with_tasks) co_return std::move(with_tasks.error());
    // These are references into node_key and name_key, which therefore must not be moved from
    // while the handler runs; the 404 reply, the log line and the task lookup all read them.
    const std::string& node_id = node_key->text;
    const std::string& name = name_key->text;
    // Shared by both 404 exits, so a key that names nothing and a row that is missing give the
    // same body.
    auto not_found = [&] {
        return reply::json_value(404, schema::VnNotFoundResponse{"VN not found", node_id, name}.to_value());
    };
    // Answered before a database handle is requested, since such a key can match no row.
    if (node_key->names_nothing || name_key->names_nothing) co_return not_found();

    const db::Database db = state->request_db();
    auto found = co_await VnRepository::get_by_name_and_node(db, name, node_id);
    // The result has two layers: an empty outer one means the query failed and gives 500, an empty
    // inner one means there is no such row and gives 404. The outer layer has to be tested first.
    if (!found) {
        quelm_common::log::error(kTarget, "Failed to fetch VN {} for node {}: {}", name, node_id,
                                 found.error().display());
        // The reply has the same shape as the 404 body with another message; the error detail goes
        // to the log only.
        co_return reply::json_value(500, schema::VnNotFoundResponse{"Database error", node_id, name}.to_value());
    }
    if (!*found) co_return not_found();

    schema::VirtualNetworkResponse body;
    // The first dereference opens the result, the second the optional row. The row is moved from,
    // so the task lookup below uses the path strings instead of the row's fields.
    body.vn = schema::VirtualNetwork::from(std::move(**found));
    // The RUNNING tasks of exactly this VN: its name on its node.
    body.tasks = co_await resource_tasks::get_resource_tasks(db, name, ResourceType::vn, node_id, with_tasks->with_tasks);
    co_return reply::json_value(200, body.to_value());
}

boost::asio::awaitable<Response> create_node_vn(SharedState state, Request request) {
    auto node_id = extract::path_text(request, "node_id");
    if (!node_id) co_return std::move(node_id.error());
    auto body = extract::json_body<schema::CreateVnRequest>(request);
    if (!body) co_return std::move(body.error());
    quelm_common::log::info(kTarget, "Creating VN '{}' on node {}", body->name, *node_id);

    // Optional fields are flattened to plain values: a body without description, bound_mac and
    // vlan_tag yields "", "" and 0. From here on a missing VLAN tag and an explicit 0 look the
    // same.
    dto::compute::CreateVn create{body->name, body->kind, body->description.value_or(""),
                                  body->bound_mac.value_or(""), body->vlan_tag.value_or(0)};
    // The task must be built before start_task is called: it reads node_id here, and the call
    // below moves that string away.
    std::unique_ptr<durable_tasks::task::DurableTask> task =
        std::make_unique<quelm_controller::task::vn::CreateVnTask>(*node_id, std::move(create));
    auto started = resource_tasks::start_task(*state, state->request_db(), body->name, std::move(*node_id),
                                              std::move(task), "VN creation", ResourceType::vn, OperationType::create);
    co_return co_await std::move(started);
}

boost::asio::awaitable<Response> delete_node_vn(SharedState state, Request request) {
    auto node_id = extract::path_text(request, "node_id");
    if (!node_id) co_return std::move(node_id.error());
    // The key has to match the placeholder in the delete route, {vn_name}; the get route calls the
    // same path segment {name}.
    auto vn_name = extract::path_text(request, "vn_name");
    if (!vn_name) co_return std::move(vn_name.error());
    // Read for its refusals only: the body carries nothing.
    auto body = extract::json_body<schema::DeleteVnRequest>(request);
    if (!body) co_return std::move(body.error());

    // Both strings are passed unmoved so that they are still intact for start_task, which takes
    // them over in the next statement. Swapping the two steps would build the task from moved-from
    // strings.
    std::unique_ptr<durable_tasks::task::DurableTask> task =
        std::make_unique<quelm_controller::task::vn::DeleteVnTask>(*node_id, dto::compute::DeleteVn{*vn_name});
    auto started = resource_tasks::start_task(*state, state->request_db(), std::move(*vn_name), std::move(*node_id),
                                              std::move(task), "VN deletion", ResourceType::vn, OperationType::delete_);
    co_return co_await std::move(started);
}

// ---- OpenAPI

json list_node_vns_operation() {
    json parameters = json::array({path_param("node_id", "Unique node identifier")});
    // Entries are appended one by one to keep the array flat. The filter parameters are generated
    // from the same query type the handler reads, so a change to that type reaches both.
    for (auto& p : list::pagination_params_doc(list::PaginationList::node_vn)) parameters.push_back(p);
    for (auto& p : filter::documentation::filter_params<schema::NodeVirtualNetworkQuery>()) parameters.push_back(p);
    return {{"operationId", "list_node_vns"},
            {"summary", "List virtual networks for a node"},
            {"description", "Returns a list of all virtual networks (VNs) configured on the specified node"},
            {"parameters", std::move(parameters)},
            {"responses",
             {{"200", described("List of VNs retrieved successfully", "VnsResponse")},
              {"400", described("Invalid query parameters")},
              {"404", described("Node not found", "NodeNotFoundResponse")}}}};
}

json get_node_vn_operation() {
    // In nlohmann::json a brace list made up of pairs that start with a string becomes an object.
    // Parameters must be a list, so json::array is spelled out.
    return {{"operationId", "get_node_vn"},
            {"summary", "Get specific virtual network details"},
            {"description",
             "Returns detailed information for a specific virtual network by its name.\n"
             "Optionally includes running tasks associated with this VN."},
            {"parameters", json::array({path_param("node_id", "Unique node identifier"), path_param("name", "VN name"),
                                        components::with_tasks_param()})},
            {"responses",
             {{"200", described("VN details retrieved successfully", "VirtualNetworkResponse")},
              {"404", described("VN not found", "VnNotFoundResponse")}}}};
}

json create_node_vn_operation() {
    return {{"operationId", "create_node_vn"},
            {"summary", "Create a new virtual network on a node"},
            {"description", "Creates a new VN on the specified node using gRPC communication"},
            {"parameters", json::array({path_param("node_id", "Unique node identifier")})},
            {"requestBody", {{"content", json_content("CreateVnRequest")}, {"required", true}}},
            {"responses",
             {{"202", described("VN creation initiated successfully", "VmOperationResponse")},
              {"400", described("Invalid request parameters")},
              {"404", described("Node not found", "NodeNotFoundResponse")},
              {"500", described("Internal server error")}}}};
}

// The body is marked required because the handler runs json_body on each call, although the
// request type has no members to fill in.
json delete_node_vn_operation() {
    return {{"operationId", "delete_node_vn"},
            {"summary", "Delete a virtual network"},
            {"description", "Deletes the specified VN. This is an async operation that returns a task."},
            {"parameters", json::array({path_param("node_id", "Unique node identifier"),
                                        path_param("vn_name", "Virtual network name")})},
            {"requestBody",
             {{"description", "Optional operation parameters"},
              {"content", json_content("DeleteVnRequest")},
              {"required", true}}},
            {"responses",
             {{"202", described("VN delete task created successfully", "VmOperationResponse")},
              {"404", described("VN not found")},
              {"500", described("Failed to create task")}}}};
}

}  // namespace

// Builds one schema list per operation. A schema name used in an operation's document has to
// appear in that operation's list under the same spelling, which is why NodeNotFoundResponse and
// VmOperationResponse are each registered twice.
std::vector<OperationDescription> operations(const SharedState& state) {
    std::vector<Component> list_schemas{{"VnsResponse", schema::vns_response_schema()}};
    schema::vns_response_schemas(list_schemas);
    list_schemas.push_back({"NodeNotFoundResponse", schema::node_not_found_response_schema()});

    std::vector<Component> get_schemas{{"VirtualNetworkResponse", schema::virtual_network_response_schema()}};
    schema::vn_with_tasks_schemas(get_schemas);
    get_schemas.push_back({"VnNotFoundResponse", schema::vn_not_found_response_schema()});

    std::vector<Component> create_schemas{{"CreateVnRequest", schema::create_vn_request_schema()},
                                          {"VmOperationResponse", schema::vm_operation_response_schema()}};
    schema::vm_operation_response_schemas(create_schemas);
    create_schemas.push_back({"NodeNotFoundResponse", schema::node_not_found_response_schema()});

    // The request is described by the memberless schema, matching a handler that reads nothing
    // from the parsed body.
    std::vector<Component> delete_schemas{{"DeleteVnRequest", schema::memberless_body_schema()},
                                          {"VmOperationResponse", schema::vm_operation_response_schema()}};
    schema::vm_operation_response_schemas(delete_schemas);

    std::vector<OperationDescription> out;
    // Placeholders in the route are the keys the handler extracts, so renaming one means changing
    // the handler and its path_param entry too. Each bind copies the shared pointer, so the
    // application state lives at least as long as the handlers.
    out.push_back({"GET", "/nodes/{node_id}/vns", "vns", list_node_vns_operation(), std::move(list_schemas),
                   bind<list_node_vns>(state)});
    out.push_back({"GET", "/nodes/{node_id}/vns/{name}", "vns", get_node_vn_operation(), std::move(get_schemas),
                   bind<get_node_vn>(state)});
    // This path also fits the get route's pattern with name "create"; the HTTP method is what
    // tells the two apart.
    out.push_back({"POST", "/nodes/{node_id}/vns/create", "vns", create_node_vn_operation(),
                   std::move(create_schemas), bind<create_node_vn>(state)});
    out.push_back({"POST", "/nodes/{node_id}/vns/{vn_name}/delete", "vns", delete_node_vn_operation(),
                   std::move(delete_schemas), bind<delete_node_vn>(state)});
    return out;
}

}  // namespace quelm_controller::api::handler::node_vn
