// The per-node VE endpoints: the node's VE list, the read of one VE and the sixteen
// operations, each of which stores and starts one VE task and answers with its record.
#include "api/handler/operations.hpp"
#include "api/handler/doc.hpp"
#include "api/handler/reply.hpp"
#include "api/handler/resource_tasks.hpp"
#include "api/handler/ve.hpp"
#include "api/list/docs.hpp"
#include "api/schema/node.hpp"
#include "api/schema/ve.hpp"
#include "api/schema/ve_convert.hpp"
#include "app/node/status_text.hpp"
#include "app/state.hpp"
#include "db/repository/node.hpp"
#include "db/repository/ve.hpp"
#include "task/ve.hpp"

#include <quelm/common/log.hpp>
#include <quelm/common/url.hpp>
#include <quelm/common/uuid.hpp>
#include <quelm/server/extract.hpp>
#include <quelm/server/extract_body.hpp>

#include <cstdint>
#include <memory>

namespace quelm_controller::api::handler::node_ve {

namespace {

constexpr std::string_view kTarget = "quelm_controller::api::handler::node_ve";
namespace log = quelm_common::log;
namespace extract = quelm_server::extract;
namespace tasks = ::quelm_controller::task::ve;
namespace compute = dto::compute;
using db::model::durable_task::OperationType;
using db::model::durable_task::ResourceType;
using db::repository::ve::VeRepository;
using nlohmann::json;
using quelm_server::Request;
using quelm_server::Response;
using TaskPtr = std::unique_ptr<durable_tasks::task::DurableTask>;

// ---- handlers

// The path of a VE route: node and VE id, and the device index of the remove routes.
struct VePath {
    std::string node_id;
    std::string ve_id;
    // Stays 0 on routes without an index. As 0 is also a valid index, the value does not tell
    // whether one was given.
    std::uint32_t index = 0;
};

// `index_param` names the route's index parameter; empty for routes without one.
tl::expected<VePath, Response> read_path(const Request& request, std::string_view index_param = {}) {
    // The parts are read in a fixed order, node, VE, index, and the first that fails decides the
    // answer. The error is a complete Response that the caller returns as it is.
    VePath out;
    auto node_id = extract::path_text(request, "node_id");
    if (!node_id) return tl::unexpected(std::move(node_id.error()));
    out.node_id = std::move(*node_id);
    auto ve_id = extract::path_text(request, "ve_id");
    if (!ve_id) return tl::unexpected(std::move(ve_id.error()));
    out.ve_id = std::move(*ve_id);
    if (!index_param.empty()) {
        // The name must match the one in braces in the route, as "disk_id" does in the route that
        // removes a disk.
        auto index = extract::path_u32(request, index_param);
        if (!index) return tl::unexpected(std::move(index.error()));
        out.index = *index;
    }
    return out;
}

// What the generic handler has to know about an operation apart from its types. The views do not
// own their text, and copies of this live as long as the registered handler, so they must point at
// text that lasts for the whole program, such as literals.
struct Operation {
    std::string_view display_name;
    OperationType type;
    std::string_view index_param;  // empty: none
};

// The shape of the operations on an existing VE: path, then body, then the task that `make`
// builds from them (and logs, where the operation logs), stored and started on the VE.
template <class Body, class Make>
boost::asio::awaitable<Response> ve_operation(SharedState state, Request request, Operation op, Make make) {
    auto path = read_path(request, op.index_param);
    if (!path) co_return std::move(path.error());
    // Path and body are both read before a task is built, so a request that fails here leaves no
    // task behind.
    auto body = extract::json_body<Body>(request);
    if (!body) co_return std::move(body.error());
    // `make` borrows the path and takes over the body. The path is needed again below for the ids,
    // while the body must not be touched after this.
    TaskPtr task = make(*path, std::move(*body));
    // The VE id comes before the node id in this call. Both are strings, so swapping them would
    // compile and file the task under the wrong ids.
    auto started = resource_tasks::start_task(*state, state->request_db(), path->ve_id, path->node_id, std::move(task),
                                              std::string(op.display_name), ResourceType::ve, op.type);
    co_return co_await std::move(started);
}

// The record of an operation that names only the VE; stop also carries its `force`.
template <class Record>
Record simple_record(std::string ve_id, const schema::MemberlessBody&) {
    // Picked for bodies that are, or convert to, a MemberlessBody. Nothing is read from the body,
    // as the VE id is all the record needs.
    return Record{std::move(ve_id)};
}
// For a stop request this overload is the exact match, so `force` reaches the record without the
// caller having to tell the cases apart.
template <class Record>
Record simple_record(std::string ve_id, const schema::StopVeRequest& body) {
    return Record{std::move(ve_id), body.force};
}

// Task names its record type as Task::Request, so giving the task type is enough to get both the
// right record and the right task. The node id goes to the task and the VE id into the record.
template <class Task, class Body>
TaskPtr simple_task(const VePath& path, Body body) {
    return std::make_unique<Task>(path.node_id, simple_record<typename Task::Request>(path.ve_id, body));
}

// The record is made from the path's VE id and the body's disk settings; the node id stays outside
// it and goes to the task itself.
TaskPtr add_disk_task(const VePath& path, schema::AddVeDiskRequest body) {
    log::info(kTarget, "Adding disk to VE {} on node {}", path.ve_id, path.node_id);
    return std::make_unique<tasks::AddVeDiskTask>(path.node_id, schema::to_add_ve_disk(path.ve_id, std::move(body)));
}

// The index comes from the path, so the body is left unnamed. It has still been parsed by then,
// which means that a malformed body is refused even though its content is not used here.
TaskPtr remove_disk_task(const VePath& path, schema::RemoveVeDiskRequest) {
    log::info(kTarget, "Removing disk {} from VE {} on node {}", path.index, path.ve_id, path.node_id);
    return std::make_unique<tasks::RemoveVeDiskTask>(path.node_id, compute::RemoveVeDisk{path.ve_id, path.index});
}

TaskPtr add_iface_task(const VePath& path, schema::AddVeIfaceRequest body) {
    log::info(kTarget, "Adding network interface to VE {} on node {}", path.ve_id, path.node_id);
    return std::make_unique<tasks::AddVeIfaceTask>(path.node_id, schema::to_add_ve_iface(path.ve_id, std::move(body)));
}

// Works like the removal of a disk: `path.index` is the interface index taken from the route.
TaskPtr remove_iface_task(const VePath& path, schema::RemoveVeIfaceRequest) {
    log::info(kTarget, "Removing interface {} from VE {} on node {}", path.index, path.ve_id, path.node_id);
    return std::make_unique<tasks::RemoveVeIfaceTask>(path.node_id, compute::RemoveVeIface{path.ve_id, path.index});
}

// Only the VE id is added to what the client sent; turning the members into a change record is
// left to to_change_ve.
TaskPtr change_task(const VePath& path, schema::ChangeVeRequest body) {
    log::info(kTarget, "Changing VE properties for {} on node {}", path.ve_id, path.node_id);
    return std::make_unique<tasks::ChangeVeTask>(path.node_id, schema::to_change_ve(path.ve_id, std::move(body)));
}

// The names of the body's members that the creation record does not know, as a JSON array
// (their values may hold anything and stay out of the log).
std::string extra_member_names(const schema::CreateVeRequest& body) {
    // An explicit array makes a body without extra members log as [] and not as null.
    json names = json::array();
    for (const auto& [name, value] : body.additional_members) names.push_back(name);
    return quelm_common::serde::to_json_text(names);
}

// Does not go through ve_operation because the route has no VE id: it comes from the body or is
// made up here.
boost::asio::awaitable<Response> create_node_ve(SharedState state, Request request) {
    auto node_id = extract::path_text(request, "node_id");
    if (!node_id) co_return std::move(node_id.error());
    auto body = extract::json_body<schema::CreateVeRequest>(request);
    if (!body) co_return std::move(body.error());
    log::info(kTarget, "Creating VE '{}' on node {}", body->name, *node_id);
    // The level is tested first so that the array of names is not built for a message that would
    // be dropped.
    if (log::enabled(log::Level::Trace, kTarget)) log::trace(kTarget, "Request body: {}", extra_member_names(*body));

    // The id the task is stored under: the client's uuid if there is one, otherwise a fresh random
    // one. It has to be copied out before the next line moves the body away.
    std::string ve_id = body->uuid ? *body->uuid : quelm_common::uuid::Uuid::new_v4().to_string();
    TaskPtr task = std::make_unique<tasks::CreateVeTask>(*node_id, schema::to_create_ve(std::move(*body)));
    // Last use of both ids, so they are moved. The task was given its own node id above, before
    // this move.
    auto started = resource_tasks::start_task(*state, state->request_db(), std::move(ve_id), std::move(*node_id),
                                              std::move(task), "VE creation", ResourceType::ve, OperationType::create);
    co_return co_await std::move(started);
}

// Does not go through ve_operation because the target node has to be looked up between reading the
// body and building the task.
boost::asio::awaitable<Response> migrate_node_ve(SharedState state, Request request) {
    auto path = read_path(request);
    if (!path) co_return std::move(path.error());
    auto body = extract::json_body<schema::MigrateVeRequest>(request);
    if (!body) co_return std::move(body.error());

    const db::Database db = state->request_db();
    // The client names the target by id, but the record needs its address, which is in the node's
    // row. The node in the path is not looked up here.
    auto lookup = db::repository::node::NodeRepository::get_by_id(db, body->target_node_id);
    auto target = co_await std::move(lookup);
    // A failed read ends in a 500 and a missing target in a 404. Both return before a task exists,
    // so there is nothing to undo.
    if (!target) {
        const std::string details = target.error().display();
        log::error(kTarget, "Failed to fetch target node from database: {}", details);
        co_return reply::json_value(500, json{{"details", details}, {"error", "Failed to fetch target node"}});
    }
    if (!*target)
        co_return reply::json_value(404, json{{"error", "Target node not found"}, {"node_id", body->target_node_id}});

    // The record carries the address taken from the target's url, not the target's id. The
    // optional name and path are moved out of the body, which is not used after this.
    compute::MigrateVe record{path->ve_id, quelm_common::url::host_or_text((*target)->url), 0u, std::move(body->name),
                              std::move(body->path)};
    // The task belongs to the node in the path, the one the VE is leaving, and is stored under
    // that node as well.
    TaskPtr task = std::make_unique<tasks::MigrateVeTask>(path->node_id, std::move(record));
    auto started = resource_tasks::start_task(*state, db, path->ve_id, path->node_id, std::move(task), "VE migrate",
                                    ResourceType::ve, OperationType::migrate);
    co_return co_await std::move(started);
}

// Shared by the two lookups of get_node_ve, so that a failure in either is logged and answered
// alike.
Response read_failed(const std::string& ve_id, const db::DbError& error) {
    const std::string details = error.display();
    log::error(kTarget, "Failed to fetch VE {}: {}", ve_id, details);
    return reply::database_error(details);
}

boost::asio::awaitable<Response> get_node_ve(SharedState state, Request request) {
    // Unlike the handlers that start tasks, this one takes the ids as keys, which also tell
    // whether they can name a row at all.
    auto node_key = extract::path_key(request, "node_id");
    if (!node_key) co_return std::move(node_key.error());
    auto ve_key = extract::path_key(request, "ve_id");
    if (!ve_key) co_return std::move(ve_key.error());
    auto query = extract::query(request, &schema::WithTasksParam::read);
    if (!query) co_return std::move(query.error());
    // References into the two keys, which stay in the coroutine's frame for the whole call and are
    // not moved from.
    const std::string& node_id = node_key->text;
    const std::string& ve_id = ve_key->text;

    // The node's own row first: a uuid stored for several nodes is found on the one asked for.
    // A key that names nothing has no row, and a VE id that names nothing is nowhere.
    const db::Database db = state->request_db();
    // Still empty after the lookup in two cases: a key names nothing, or this node has no such VE.
    // Both continue with the search below.
    std::optional<db::model::ve::Model> own;
    if (!node_key->names_nothing && !ve_key->names_nothing) {
        auto lookup = VeRepository::get_by_uuid_and_node_id(db, ve_id, node_id);
        auto found = co_await std::move(lookup);
        if (!found) co_return read_failed(ve_id, found.error());
        own = std::move(*found);
    }
    // This second lookup does not change the outcome, which is a 404 in any case; it decides which
    // of the two bodies is sent.
    if (!own) {
        bool anywhere = false;
        // The VE's key alone matters here. If the node's key names nothing but the VE is stored
        // for some node, the answer is still that it is not on the specified node.
        if (!ve_key->names_nothing) {
            auto elsewhere = VeRepository::get_by_uuid(db, ve_id);
            auto other = co_await std::move(elsewhere);
            if (!other) co_return read_failed(ve_id, other.error());
            anywhere = other->has_value();
        }
        // Take a VE u1 stored for node n1. Asked for on n2, it gives the second body with both
        // ids; an id stored nowhere gives this first one, which carries the node id alone.
        if (!anywhere) co_return reply::json_value(404, json{{"error", "Node VE not found"}, {"node_id", node_id}});
        co_return reply::json_value(
            404, json{{"error", "VE not found on the specified node"}, {"node_id", node_id}, {"ve_id", ve_id}});
    }

    // Moves the row away. The lines below can go on using `ve_id`, as it refers to the path key
    // and not to the row.
    schema::VeWithTasks body{schema::VirtualEnvironment::from(std::move(*own)), std::nullopt};
    // Tasks are looked up by VE and node together, so those of the same uuid on another node stay
    // out. The client's flag is passed on to the helper, whose result is stored without a separate
    // error branch.
    auto fetching = resource_tasks::get_resource_tasks(db, ve_id, ResourceType::ve, node_id, query->with_tasks);
    body.tasks = co_await std::move(fetching);
    co_return reply::json(200, body);
}

boost::asio::awaitable<Response> list_node_ves(SharedState state, Request request) {
    auto node_id = extract::path_text(request, "node_id");
    if (!node_id) co_return std::move(node_id.error());
    // The same query string is read three times, each time into another type: paging, the filters
    // of this route, and the tasks flag. The first reader that fails decides the answer.
    auto query = extract::query(request, &list::PaginationQuery::read);
    if (!query) co_return std::move(query.error());
    auto own = extract::query(request, &schema::NodeVirtualEnviromentQuery::read);
    if (!own) co_return std::move(own.error());
    auto with_tasks = extract::query(request, &schema::WithTasksParam::read);
    if (!with_tasks) co_return std::move(with_tasks.error());

    schema::VirtualEnvironmentQuery filter = schema::to_cluster_query(*own);
    // This condition is what limits the list to one node. It is set after the conversion, so the
    // node from the path replaces whatever the converted query held there, and without it the page
    // would cover VEs of other nodes too.
    filter.node_id = schema::list_query::Text{filter::FilterOperator::eq, {std::move(*node_id)}};
    // From here on the work is that of the general VE list, so paging and the response body come
    // from one place.
    auto page = ve::list_ves_page(*state, std::move(*query), std::move(filter), with_tasks->with_tasks);
    co_return co_await std::move(page);
}

// ---- descriptions

struct OperationText {
    // Becomes the "operationId" of the description, so it has to be unique among the operations.
    std::string_view id;
    std::string_view summary;
    std::string_view description;
    std::string_view body_description;  // empty: none
    std::string_view accepted;          // the 202 answer
};

json node_id_param() { return doc::path_param("node_id", doc::kNodeIdDescription); }
json ve_id_param() { return doc::path_param("ve_id", doc::kVeIdDescription); }

// `answers` after the 202; the request body refers to `body_schema`.
json task_operation(const OperationText& text, std::string_view body_schema, json parameters,
                    std::initializer_list<doc::Answer> answers) {
    // The 202 is common to all operations that start a task, which is why callers list just the
    // answers that follow it. Since answers are keyed by status, passing another 202 would replace
    // this one.
    std::vector<doc::Answer> all{{"202", text.accepted, "VmOperationResponse"}};
    all.insert(all.end(), answers.begin(), answers.end());
    json op = doc::operation(text.id, text.summary, text.description, std::move(parameters), all);
    json body{{"content", {{"application/json", {{"schema", components::ref(body_schema)}}}}}, {"required", true}};
    // An empty text leaves the member out, so the document does not show a blank description.
    if (!text.body_description.empty()) body["description"] = text.body_description;
    op["requestBody"] = std::move(body);
    return op;
}

// Appends the components a request body refers to.
using References = void (*)(schema::Components&);

// The request body's component, those it refers to, then the task record's.
std::vector<Component> task_schemas(std::string_view body_name, json body_schema,
                                    References body_references = nullptr) {
    std::vector<Component> out{{std::string(body_name), std::move(body_schema)}};
    // A null pointer means that the body refers to no further components.
    if (body_references) body_references(out);
    out.push_back({"VmOperationResponse", schema::vm_operation_response_schema()});
    schema::vm_operation_response_schemas(out);
    return out;
}

// No component is named, so these two answers are documented by their description alone.
constexpr doc::Answer kVeNotFound{"404", "VE not found"};
constexpr doc::Answer kTaskNotCreated{"500", "Failed to create task"};

// One of the operations on an existing VE whose answers are the common 404 and 500.
struct VeOperation {
    // Ties the texts, the route, the name of the body's component and the run-time data of one
    // operation together, so that the description and the handler are fed from the same entry.
    OperationText text;
    std::string_view path;         // below "/v1"
    std::string_view body_schema;  // the request body's component
    Operation op;
    // Needed together with op.index_param: the description is read only when that name is set.
    std::string_view index_description = {};  // of the index parameter, where the path has one
};

// Body has to be given explicitly because no argument reveals it, while Make is deduced.
// `body_schema` and Body must describe the same request, which the compiler cannot check.
template <class Body, class Make>
OperationDescription ve_operation_description(const SharedState& state, const VeOperation& entry, json body_schema,
                                              Make make, References body_references = nullptr) {
    json parameters = json::array({node_id_param(), ve_id_param()});
    // The name used here for the documentation is the one read_path later extracts, so the two
    // cannot drift apart. The route text is separate and must contain the same name in braces.
    if (!entry.op.index_param.empty())
        parameters.push_back(doc::path_param(entry.op.index_param, entry.index_description, doc::index_schema()));
    json operation = task_operation(entry.text, entry.body_schema, std::move(parameters), {kVeNotFound, kTaskNotCreated});
    // Copied so that the handler does not hold a reference to `entry`. The lambda is not a
    // coroutine itself: it passes everything by value to ve_operation, whose frame then keeps it
    // alive.
    Operation op = entry.op;
    return doc::ves_operation(
        "POST", entry.path, std::move(operation),
        task_schemas(entry.body_schema, std::move(body_schema), body_references),
        [state, op, make](Request request) { return ve_operation<Body>(state, std::move(request), op, make); });
}

template <class Task, class Body>
OperationDescription simple_description(const SharedState& state, const VeOperation& entry) {
    // Stop is the one simple operation whose body has a member, `force`; the others share the
    // schema without members.
    json body_schema = std::is_same_v<Body, schema::StopVeRequest> ? schema::stop_ve_request_schema()
                                                                     : schema::memberless_body_schema();
    return ve_operation_description<Body>(state, entry, std::move(body_schema), &simple_task<Task, Body>);
}

constexpr std::string_view kOptional = "Optional operation parameters";

// Derives the names of an operation from its verb. For `start, Start` the id is "start_node_ve",
// the route ends in "/start", the body's component is "StartVeRequest" and the display name is "VE
// start". The enumerator is a separate argument because it can differ from the verb.
#define QUELM_SIMPLE_VE_OPERATION(verb, Verb, summary, description, type)                                         \
    VeOperation {                                                                                                  \
        {#verb "_node_ve", summary, description, kOptional, "VE " #verb " task created successfully"},            \
            "/nodes/{node_id}/ves/{ve_id}/" #verb, #Verb "VeRequest", {"VE " #verb, OperationType::type, {}}       \
    }

const VeOperation kStart = QUELM_SIMPLE_VE_OPERATION(start, Start, "Start a virtual environment",
                                                     "Starts the specified VE. This is an async operation that returns a task.",
                                                     start);
const VeOperation kStop = QUELM_SIMPLE_VE_OPERATION(stop, Stop, "Stop a virtual environment",
                                                    "Stops the specified VE. This is an async operation that returns a task.",
                                                    stop);
// The verb is only turned into text, so the keyword `delete` is allowed here; the enumerator needs
// the underscore because it is a real identifier.
const VeOperation kDelete = QUELM_SIMPLE_VE_OPERATION(
    delete, Delete, "Delete a virtual environment",
    "Deletes the specified VE. This is an async operation that returns a task.", delete_);
const VeOperation kReboot = QUELM_SIMPLE_VE_OPERATION(
    reboot, Reboot, "Reboot a virtual environment",
    "Reboots the specified VE. This is an async operation that returns a task.", reboot);
const VeOperation kRestart = QUELM_SIMPLE_VE_OPERATION(
    restart, Restart, "Restart a virtual environment",
    "Gracefully shuts down and restarts the specified VE. This is an async operation that returns a task.", restart);
const VeOperation kPause = QUELM_SIMPLE_VE_OPERATION(pause, Pause, "Pause a virtual environment",
                                                     "Pauses the specified VE. This is an async operation that returns a task.",
                                                     pause);
const VeOperation kResume = QUELM_SIMPLE_VE_OPERATION(
    resume, Resume, "Resume a virtual environment",
    "Resumes the specified VE. This is an async operation that returns a task.", resume);
const VeOperation kSuspend = QUELM_SIMPLE_VE_OPERATION(suspend, Suspend, "Suspend a virtual environment",
                                                       "Suspends the specified VE(save state to disk)", suspend);
const VeOperation kReset = QUELM_SIMPLE_VE_OPERATION(reset, Reset, "Reset a virtual environment",
                                                     "Resets the specified VE. This is an async operation that returns a task.",
                                                     reset);
#undef QUELM_SIMPLE_VE_OPERATION

// Written out in full, as are the four entries after it, because their ids, routes and body texts
// do not follow the pattern of the simple operations.
const VeOperation kAddDisk{{"add_ve_disk", "Add a disk to a virtual environment",
                            "Adds a new disk to the specified VE. This is an async operation that returns a task.",
                            "Disk configuration to add", "VE add disk task created successfully"},
                           "/nodes/{node_id}/ves/{ve_id}/disks/add",
                           "AddVeDiskRequest",
                           {"VE add disk", OperationType::add_disk, {}}};
// "disk_id" stands both in the route and as index_param. Renaming one without the other would make
// the handler ask for a parameter the route does not have.
const VeOperation kRemoveDisk{{"remove_ve_disk", "Remove a disk from a virtual environment",
                               "Removes a disk from the specified VE. This is an async operation that returns a task.",
                               "Disk index to remove", "VE remove disk task created successfully"},
                              "/nodes/{node_id}/ves/{ve_id}/disks/{disk_id}/remove",
                              "RemoveVeDiskRequest",
                              {"VE remove disk", OperationType::remove_disk, "disk_id"},
                              "Unique disk device index"};
const VeOperation kAddIface{
    {"add_ve_iface", "Add a network interface to a virtual environment",
     "Adds a new network interface to the specified VE. This is an async operation that returns a task.",
     "Network interface configuration to add", "VE add interface task created successfully"},
    "/nodes/{node_id}/ves/{ve_id}/ifaces/add",
    "AddVeIfaceRequest",
    {"VE add interface", OperationType::add_iface, {}}};
// As with the disk, "iface_id" in the route and in index_param have to agree.
const VeOperation kRemoveIface{
    {"remove_ve_iface", "Remove a network interface from a virtual environment",
     "Removes a network interface from the specified VE. This is an async operation that returns a task.",
     "Interface index to remove", "VE remove interface task created successfully"},
    "/nodes/{node_id}/ves/{ve_id}/ifaces/{iface_id}/remove",
    "RemoveVeIfaceRequest",
    {"VE remove interface", OperationType::remove_iface, "iface_id"},
    "Unique network interface index"};
const VeOperation kChange{{"change_ve", "Change virtual environment properties",
                           "Modifies the configuration properties of the specified VE (excluding devices). This is an "
                           "async operation that returns a task.",
                           "VE property changes (excludes devices)", "VE change task created successfully"},
                          "/nodes/{node_id}/ves/{ve_id}/change",
                          "ChangeVeRequest",
                          {"VE change", OperationType::change, {}}};

OperationDescription create_description(const SharedState& state) {
    const OperationText text{"create_node_ve", "Create a new virtual environment on a node",
                             "Creates a new VE on the specified node using gRPC communication", {},
                             "VE creation initiated successfully"};
    // Takes the node id alone, as the VE has no id in the route yet. The answers are listed here
    // because they differ from the common pair.
    json operation = task_operation(text, "CreateVeRequest", json::array({node_id_param()}),
                                    {{"400", "Invalid request parameters"},
                                     {"404", "Node not found", "NodeNotFoundResponse"},
                                     {"500", "Internal server error"}});
    auto schemas = task_schemas("CreateVeRequest", schema::create_ve_request_schema(), &schema::create_ve_request_schemas);
    // Added by hand because the 404 refers to it, and task_schemas covers just the body and the
    // task record.
    schemas.push_back({"NodeNotFoundResponse", schema::node_not_found_response_schema()});
    return doc::ves_operation("POST", "/nodes/{node_id}/ves/create", std::move(operation), std::move(schemas),
                              [state](Request request) { return create_node_ve(state, std::move(request)); });
}

OperationDescription migrate_description(const SharedState& state) {
    const OperationText text{"migrate_node_ve", "Migrate a virtual environment to another node",
                             "Migrates the specified VE to a destination node. This is an async operation that "
                             "returns a task.",
                             {}, "VE migration task created successfully"};
    // The VE parameter is built here with its own wording, so ve_id_param() is not used.
    json parameters = json::array({node_id_param(), doc::path_param("ve_id", "Unique VE identifier")});
    json operation = task_operation(text, "MigrateVeRequest", std::move(parameters),
                                    {{"400", "Invalid request parameters"},
                                     {"404", "Node or VE not found"},
                                     {"500", "Internal server error"}});
    return doc::ves_operation("POST", "/nodes/{node_id}/ves/{ve_id}/migrate", std::move(operation),
                              task_schemas("MigrateVeRequest", schema::migrate_ve_request_schema()),
                              [state](Request request) { return migrate_node_ve(state, std::move(request)); });
}

OperationDescription list_description(const SharedState& state) {
    json parameters = json::array({node_id_param()});
    // Paging parameters come first and the VE filters after them, both appended to one flat array
    // next to the node id.
    for (auto& p : list::pagination_params_doc(list::PaginationList::node_ve)) parameters.push_back(std::move(p));
    for (auto& p : ve::ve_filter_params()) parameters.push_back(std::move(p));
    json operation = doc::operation(
        "list_node_ves", "List virtual environments for a node with optional pagination",
        "Returns virtual environments on the specified node with support for cursor-based pagination and sorting",
        std::move(parameters),
        {{"200", "List of VEs retrieved successfully", "VesResponse"},
         {"400", "Invalid query parameters"},
         {"404", "Node not found", "NodeNotFoundResponse"}});
    // This operation starts no task, so its components are collected here and not through
    // task_schemas.
    std::vector<Component> schemas{{"VesResponse", schema::ves_response_schema()}};
    schema::ve_list_schemas(schemas);
    schemas.push_back({"NodeNotFoundResponse", schema::node_not_found_response_schema()});
    return doc::ves_operation("GET", "/nodes/{node_id}/ves", std::move(operation), std::move(schemas),
                              [state](Request request) { return list_node_ves(state, std::move(request)); });
}

OperationDescription get_description(const SharedState& state) {
    json operation = doc::operation(
        "get_node_ve", "Get specific virtual environment details",
        "Returns detailed information for a specific virtual environment by its UUID.\nOptionally includes running "
        "tasks associated with this VE.",
        json::array({node_id_param(), ve_id_param(), components::with_tasks_param()}),
        {{"200", "VE details retrieved successfully", "VirtualEnvironmentResponse"},
         {"400", "Invalid query parameters"},
         {"404", "VE not found", "VeNotFoundResponse"}});
    std::vector<Component> schemas{{"VirtualEnvironmentResponse", schema::virtual_environment_response_schema()}};
    schema::ve_with_tasks_schemas(schemas);
    // The component of the 404 answer; the call before it covers the successful answer.
    schemas.push_back({"VeNotFoundResponse", schema::ve_not_found_response_schema()});
    return doc::ves_operation("GET", "/nodes/{node_id}/ves/{ve_id}", std::move(operation), std::move(schemas),
                              [state](Request request) { return get_node_ve(state, std::move(request)); });
}

}  // namespace

std::vector<OperationDescription> operations(const SharedState& state) {
    using namespace schema;
    std::vector<OperationDescription> out;
    out.push_back(list_description(state));
    out.push_back(get_description(state));
    out.push_back(create_description(state));
    // The task type, the body type and the table entry must all belong to the same operation. A
    // wrong pairing of two similar operations would compile, and the route would then run another
    // operation than it documents.
    out.push_back(simple_description<tasks::StartVeTask, StartVeRequest>(state, kStart));
    out.push_back(simple_description<tasks::StopVeTask, StopVeRequest>(state, kStop));
    out.push_back(simple_description<tasks::DeleteVeTask, DeleteVeRequest>(state, kDelete));
    out.push_back(migrate_description(state));
    out.push_back(simple_description<tasks::RebootVeTask, RebootVeRequest>(state, kReboot));
    out.push_back(simple_description<tasks::RestartVeTask, RestartVeRequest>(state, kRestart));
    out.push_back(simple_description<tasks::PauseVeTask, PauseVeRequest>(state, kPause));
    out.push_back(simple_description<tasks::ResumeVeTask, ResumeVeRequest>(state, kResume));
    out.push_back(simple_description<tasks::SuspendVeTask, SuspendVeRequest>(state, kSuspend));
    out.push_back(simple_description<tasks::ResetVeTask, ResetVeRequest>(state, kReset));
    out.push_back(ve_operation_description<AddVeDiskRequest>(state, kAddDisk, add_ve_disk_request_schema(), &add_disk_task));
    // The body schema has no members because the index travels in the route; the same goes for the
    // removal of an interface.
    out.push_back(ve_operation_description<RemoveVeDiskRequest>(state, kRemoveDisk, memberless_body_schema(),
                                                                &remove_disk_task));
    out.push_back(
        ve_operation_description<AddVeIfaceRequest>(state, kAddIface, add_ve_iface_request_schema(), &add_iface_task));
    out.push_back(ve_operation_description<RemoveVeIfaceRequest>(state, kRemoveIface, memberless_body_schema(),
                                                                 &remove_iface_task));
    // Among these five, the one whose body refers to further components, so it passes the function
    // that appends them.
    out.push_back(ve_operation_description<ChangeVeRequest>(state, kChange, change_ve_request_schema(), &change_task,
                                                            &change_ve_request_schemas));
    return out;
}

}  // namespace quelm_controller::api::handler::node_ve
