// The node endpoints: list, one node, the management status, registration and deletion.
// The stored rows are the truth; the node registry answers reads only when the database
// cannot.
#include "api/handler/operations.hpp"
#include "api/handler/doc.hpp"
#include "api/handler/reply.hpp"

#include "api/filter/documentation.hpp"
#include "api/list/pagination.hpp"
#include "api/openapi.hpp"
#include "api/schema/list_queries.hpp"
#include "api/schema/node.hpp"
#include "app/node/node_manager.hpp"
#include "app/node/node_service.hpp"
#include "app/state.hpp"
#include "db/filter/folder.hpp"
#include "db/repository/node.hpp"

#include <quelm/common/log.hpp>
#include <quelm/common/url.hpp>
#include <quelm/server/extract.hpp>
#include <quelm/server/extract_body.hpp>

#include <algorithm>
#include <string_view>

namespace quelm_controller::api::handler::node {

namespace {

constexpr std::string_view kTarget = "quelm_controller::api::handler::node";
constexpr std::string_view kServiceName = "QUELM Node Management Service";

namespace log = quelm_common::log;
namespace extract = quelm_server::extract;
using app::node::NodeConnectionState;
using app::node::NodeStatus;
using db::repository::node::NodeMapper;
using db::repository::node::NodeRepository;
using nlohmann::json;
using quelm_server::Request;
using quelm_server::Response;
using schema::NodeNotFoundResponse;
using schema::Components;
using schema::NodeOperationError;

// Gives the same body for a key that names nothing, for a missing row and for an id the registry
// does not hold, so a client cannot tell these cases apart.
Response node_not_found(const std::string& node_id) {
    return reply::json_value(404, schema::to_json_value(NodeNotFoundResponse{"Node not found", node_id}));
}

// The registration's error bodies: "error" before "details".
Response registration_error(int status, std::string error, std::optional<std::string> details = std::nullopt) {
    return reply::json(status, NodeOperationError{std::move(error), std::move(details)});
}

// The deletion's error bodies: a generic value, "details" before "error".
Response deletion_error(std::string error, std::string details) {
    return reply::json_value(500, schema::to_json_value(NodeOperationError{std::move(error), std::move(details)}));
}

// Looks at the kind alone, so whatever else the state carries plays no part. The management status
// counts with this.
bool is_connected(const NodeStatus& status) {
    return status.connection_state.kind() == NodeConnectionState::Kind::CONNECTED;
}

// The list filter applied to a live status, as the database applies it to a row.
bool matches(const schema::NodeStatusQuery& query, const NodeStatus& status) {
    using filter::FilterOperator;
    // With `contains` the first value is searched for as a substring, which requires the list to
    // hold at least one value. Any other operator means exact membership: the values "n1" and "n2"
    // let a node named "n2" through but not "n20".
    if (query.name) {
        const auto& f = *query.name;
        const auto& values = f.values;
        const bool hit = f.op == FilterOperator::contains
                             ? status.name.find(values.front()) != std::string::npos
                             : std::find(values.begin(), values.end(), status.name) != values.end();
        if (!hit) return false;
    }
    if (query.connection_state) {
        // The state is compared in its stored text form, because the filter's values are written
        // as they stand in the database. This is membership whatever the operator. A filter that
        // is absent excludes nothing, and where both are given both must hold.
        const auto& values = query.connection_state->values;
        if (std::find(values.begin(), values.end(), status.connection_state.stored()) == values.end()) return false;
    }
    return true;
}

// Every manager's status, in the registry's order.
std::vector<NodeStatus> registry_statuses(const app::AppState& state) {
    // Used where the database read has failed. The result is unfiltered, so a caller with a filter
    // must apply it afterwards.
    std::vector<NodeStatus> out;
    for (const auto& manager : state.nodes.managers()) out.push_back(manager->get_status());
    return out;
}

// Keeps the order of the rows, and so the order the database returned them in.
std::vector<NodeStatus> statuses_of(const std::vector<db::model::node::Model>& rows) {
    std::vector<NodeStatus> out;
    out.reserve(rows.size());
    for (const auto& row : rows) out.push_back(NodeStatus::from(row));
    return out;
}

}  // namespace

quelm_server::Handler list_nodes(SharedState state) {
    // The captured state lives in the closure and not in the coroutine's frame, so the handler
    // object must outlive every call it has started. The same holds for the other handlers in this
    // namespace.
    return [state](Request request) -> boost::asio::awaitable<Response> {
        auto query = extract::query(request, schema::NodeStatusQuery::read);
        if (!query) co_return std::move(query.error());
        // The query is passed on without being moved, because matches() needs it again if the read
        // below fails.
        auto filter = db::filter::fold<NodeMapper>(*query);
        const db::Database db = state->request_db();
        auto rows = co_await NodeRepository::list_filtered(db, std::move(filter));
        // An empty result is a success too and gives an empty list; the registry is asked after a
        // failed read, not after an empty one.
        if (rows) co_return reply::json(200, schema::NodesResponse::of(statuses_of(*rows)));
        log::error(kTarget, "Failed to fetch nodes from database: {}", rows.error().display());
        std::vector<NodeStatus> live = registry_statuses(*state);
        // The database would have applied the filter itself. The registry hands out every node, so
        // the same query is applied here by hand, and the client gets a 200 in either case.
        std::erase_if(live, [&](const NodeStatus& s) { return !matches(*query, s); });
        co_return reply::json(200, schema::NodesResponse::of(std::move(live)));
    };
}

quelm_server::Handler get_node(SharedState state) {
    return [state](Request request) -> boost::asio::awaitable<Response> {
        auto path = extract::path_key(request, "node_id");
        if (!path) co_return std::move(path.error());
        // The reference stays valid across the awaits below because `path` lives in the
        // coroutine's frame until the end.
        const std::string& node_id = path->text;
        // Such a key can have no row, so the answer is given without a query.
        if (path->names_nothing) co_return node_not_found(node_id);
        const db::Database db = state->request_db();
        auto row = co_await NodeRepository::get_by_id(db, node_id);
        if (row) {
            // There are two levels here: the outer result tells whether the read worked, the inner
            // one whether a row exists. A read that worked but found nothing is final, even if the
            // registry still holds a manager for the id.
            if (!*row) co_return node_not_found(node_id);
            co_return reply::json_value(200, json(NodeStatus::from(**row)));
        }
        log::error(kTarget, "Failed to fetch node {} from database: {}", node_id, row.error().display());
        // After a failed read the manager's live status stands in for the row. An id the registry
        // does not know then gives a 404, although the cause of the fallback was a database error,
        // which shows up in the log.
        const auto manager = state->nodes.get(node_id);
        if (!manager) co_return node_not_found(node_id);
        co_return reply::json_value(200, json(manager->get_status()));
    };
}

quelm_server::Handler get_management_status(SharedState state) {
    return [state](Request) -> boost::asio::awaitable<Response> {
        const db::Database db = state->request_db();
        auto rows = co_await NodeRepository::list(db);
        // Filled from one of two sources below, so that the counting after it need not know which
        // one answered.
        std::vector<NodeStatus> statuses;
        if (rows) {
            statuses = statuses_of(*rows);
        } else {
            log::error(kTarget, "Failed to fetch nodes from database: {}", rows.error().display());
            statuses = registry_statuses(*state);
        }
        // The members are set by position: service name, number of nodes, number of connected
        // nodes, uptime. With three nodes of which one is connected, the two numbers are 3 and 1.
        // From rows this counts the stored state, from the registry the live one.
        schema::ManagementStatusResponse body{std::string(kServiceName), statuses.size(),
                                              static_cast<std::uint64_t>(std::count_if(
                                                  statuses.begin(), statuses.end(), is_connected)),
                                              state->uptime_secs()};
        co_return reply::json(200, body);
    };
}

quelm_server::Handler create_node(SharedState state) {
    return [state](Request request) -> boost::asio::awaitable<Response> {
        auto body = extract::json_body<schema::CreateNodeRequest>(request);
        if (!body) co_return std::move(body.error());
        log::info(kTarget, "Creating new node: {} ({})", body->name, body->id);
        // Trimming serves the check alone. An id of two blanks is refused, while " n1 " passes and
        // goes on with its blanks. The checks run in order, so a body with several empty fields is
        // told about the first one.
        if (list::trim_white_space(body->id).empty()) co_return registration_error(400, "Node ID cannot be empty");
        if (list::trim_white_space(body->name).empty()) co_return registration_error(400, "Node name cannot be empty");
        if (list::trim_white_space(body->url).empty()) co_return registration_error(400, "Node URL cannot be empty");
        // The parsed value is dropped: this is a gate, and the text goes on to the configuration
        // as the client wrote it.
        if (!quelm_common::url::Url::parse(body->url))
            co_return registration_error(400, "Invalid URL format", "URL must be a valid HTTP/HTTPS URL");

        // A body that leaves out `enabled` registers an enabled node. The TLS settings come from
        // the controller's own configuration, not from the request.
        config::NodeConfig config = app::node::NodeService::node_config(body->id, body->name, body->url,
                                                                        body->enabled.value_or(true), state->config.tls);
        auto registration = app::node::NodeService::register_node(*state, std::move(config));
        auto stored = co_await std::move(registration);
        if (!stored) {
            using Kind = app::node::RegistrationError::Kind;
            // A duplicate id is the client's conflict and gets a 409 without details. The other
            // kinds are answered with a 500 that carries the details of the failure.
            auto& failure = stored.error();
            if (failure.kind == Kind::AlreadyExists)
                co_return registration_error(409, "Node with ID '" + body->id + "' already exists");
            if (failure.kind == Kind::CheckFailed)
                co_return registration_error(500, "Database error while checking node existence",
                                             std::move(failure.details));
            // Takes whatever kind is left after the two tests above, so a kind added later would
            // end up with this text unless it gets its own test.
            co_return registration_error(500, "Database error while creating node", std::move(failure.details));
        }
        // The status is built from the row that registration returned, so the client sees what was
        // stored and not an echo of its request.
        co_return reply::json(
            201, schema::CreateNodeResponse{"Node '" + body->id + "' created successfully", NodeStatus::from(*stored)});
    };
}

quelm_server::Handler delete_node(SharedState state) {
    return [state](Request request) -> boost::asio::awaitable<Response> {
        auto path = extract::path_key(request, "node_id");
        if (!path) co_return std::move(path.error());
        // Only the text is moved out of `path`; the flag tested below is a separate member and
        // keeps its value.
        const std::string node_id = std::move(path->text);
        log::info(kTarget, "Deleting node: {}", node_id);
        // Tested after the log line, so a request with such a key still leaves its trace in the
        // log.
        if (path->names_nothing) co_return node_not_found(node_id);

        auto deletion = app::node::NodeService::delete_node(*state, node_id);
        auto deleted = co_await std::move(deletion);
        if (!deleted) {
            using Kind = app::node::DeletionError::Kind;
            auto& failure = deleted.error();
            std::string error;
            // NotFound leaves the coroutine from inside the switch as a 404; the other kinds each
            // pick the text for the step that failed and share the 500 below. There is no default
            // branch, so compilers that check switches over enumerations can point out a new kind.
            // Such a kind would otherwise be answered with an empty error text.
            switch (failure.kind) {
                case Kind::NotFound: co_return node_not_found(node_id);
                case Kind::CheckFailed: error = "Database error while checking node existence"; break;
                case Kind::Tasks: error = "Failed to delete associated tasks"; break;
                case Kind::Ves: error = "Failed to delete associated virtual environments"; break;
                case Kind::Vns: error = "Failed to delete associated virtual networks"; break;
                case Kind::VeTemplates: error = "Failed to delete associated VE templates"; break;
                case Kind::CtTemplates: error = "Failed to delete associated CT templates"; break;
                case Kind::NodeRow: error = "Failed to delete node from database"; break;
            }
            co_return deletion_error(std::move(error), std::move(failure.details));
        }
        // The counts are assigned by name, which keeps them right even if the order of the members
        // differs between the two types.
        schema::DeletedRecordsStats stats;
        stats.ves_deleted = deleted->ves;
        stats.vns_deleted = deleted->vns;
        stats.tasks_deleted = deleted->tasks;
        stats.ve_templates_deleted = deleted->ve_templates;
        stats.ct_templates_deleted = deleted->ct_templates;
        co_return reply::json(200, schema::DeleteNodeResponse{"Node '" + node_id + "' deleted successfully", node_id,
                                                              stats});
    };
}

std::vector<OperationDescription> operations(const SharedState& state) {
    namespace docs = filter::documentation;
    // The braces of json::array below copy this value, so the read and the deletion can both use
    // it.
    const json node_id_param = doc::path_param("node_id", "Unique node identifier");
    // Collected once for two operations: the list adds these after its own response, and the read
    // of one node starts from them because its answer refers to NodeStatus directly.
    Components node_status;
    schema::nodes_response_schemas(node_status);

    Components list_components{{"NodesResponse", schema::nodes_response_schema()}};
    // Inserted as a copy, since the same set is needed again for the read of one node.
    list_components.insert(list_components.end(), node_status.begin(), node_status.end());

    Components create_components{{"CreateNodeRequest", schema::create_node_request_schema()},
                                 {"CreateNodeResponse", schema::create_node_response_schema()}};
    // Adds the components the creation response refers to. The error component follows separately
    // because it belongs to the 400, 409 and 500 answers.
    schema::create_node_response_schemas(create_components);
    create_components.push_back({"NodeOperationError", schema::node_operation_error_schema()});

    Components get_components = node_status;
    get_components.push_back({"NodeNotFoundResponse", schema::node_not_found_response_schema()});

    Components delete_components{{"DeleteNodeResponse", schema::delete_node_response_schema()}};
    schema::delete_node_response_schemas(delete_components);
    // The deletion can answer with two different error bodies, a 404 naming the node and a 500
    // with details, so both components are listed.
    delete_components.push_back({"NodeNotFoundResponse", schema::node_not_found_response_schema()});
    delete_components.push_back({"NodeOperationError", schema::node_operation_error_schema()});

    // Each entry takes its component list by move, so a list built above serves one entry and must
    // not be read after its push_back.
    std::vector<OperationDescription> out;
    out.push_back(OperationDescription{
        "GET", "/nodes", "nodes",
        json{{"operationId", "list_nodes"},
             {"summary", "List all managed nodes"},
             {"description",
              "Returns a list of all configured node agents with their current status and connection information"},
             {"parameters", docs::filter_params<schema::NodeStatusQuery>()},
             {"responses", {{"200", doc::json_content("List of nodes retrieved successfully", "NodesResponse")}}}},
        std::move(list_components), list_nodes(state)});
    // The only entry here with a request body, and one without path parameters: the node's id
    // arrives inside the body.
    out.push_back(OperationDescription{
        "POST", "/nodes", "nodes",
        json{{"operationId", "create_node"},
             {"summary", "Create a new node"},
             {"description", "Dynamically registers a new node with the controller and starts managing it"},
             {"requestBody",
              {{"content", {{"application/json", {{"schema", components::ref("CreateNodeRequest")}}}}},
               {"required", true}}},
             {"responses",
              {{"201", doc::json_content("Node created successfully", "CreateNodeResponse")},
               {"400", doc::json_content("Invalid request", "NodeOperationError")},
               {"409", doc::json_content("Node already exists", "NodeOperationError")},
               {"500", doc::json_content("Internal server error", "NodeOperationError")}}}},
        std::move(create_components), create_node(state)});
    // The name in braces must be the one the handler extracts, "node_id", and the one in the
    // parameter description.
    out.push_back(OperationDescription{
        "GET", "/nodes/{node_id}", "nodes",
        json{{"operationId", "get_node"},
             {"summary", "Get specific node details"},
             {"description", "Returns detailed status information for a specific node agent by its ID"},
             {"parameters", json::array({node_id_param})},
             {"responses",
              {{"200", doc::json_content("Node details retrieved successfully", "NodeStatus")},
               {"404", doc::json_content("Node not found", "NodeNotFoundResponse")}}}},
        std::move(get_components), get_node(state)});
    // Shares its path with the read above and differs from it by method.
    out.push_back(OperationDescription{
        "DELETE", "/nodes/{node_id}", "nodes",
        json{{"operationId", "delete_node"},
             {"summary", "Delete a node"},
             {"description", "Removes a node from the controller and deletes all associated database records"},
             {"parameters", json::array({node_id_param})},
             {"responses",
              {{"200", doc::json_content("Node deleted successfully", "DeleteNodeResponse")},
               {"404", doc::json_content("Node not found", "NodeNotFoundResponse")},
               {"500", doc::json_content("Internal server error", "NodeOperationError")}}}},
        std::move(delete_components), delete_node(state)});
    // Filed under a tag of its own. Its single component is built in place because no other entry
    // needs it.
    out.push_back(OperationDescription{
        "GET", "/status", "management",
        json{{"operationId", "get_management_status"},
             {"summary", "Get management service status"},
             {"description",
              "Returns overall status and configuration of the management service, including node counts and "
              "service information"},
             {"responses",
              {{"200", doc::json_content("Management status retrieved successfully", "ManagementStatusResponse")}}}},
        Components{{"ManagementStatusResponse", schema::management_status_response_schema()}},
        get_management_status(state)});
    return out;
}

}  // namespace quelm_controller::api::handler::node
