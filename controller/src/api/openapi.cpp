/*
 * Builds the router and its OpenAPI document side by side, so a route and its description come
 * from the same OperationDescription. create_openapi_router starts with the head from api_doc,
 * adds the operations of the handler modules to an inner pair and nests that pair under "/v1". The
 * common error answers come last, because add_common_errors only reaches operations already in the
 * document.
 */
#include "api/openapi.hpp"

#include "api/handler/operations.hpp"

namespace quelm_controller::api {

using nlohmann::json;

namespace components {

json ref(std::string_view name) { return json{{"$ref", "#/components/schemas/" + std::string(name)}}; }

json vn_template() {
    // An open object: the empty schema under additionalProperties accepts a value of any type, so
    // templates can carry any configuration keys.
    json free_object = {{"type", "object"}, {"propertyNames", {{"type", "string"}}}, {"additionalProperties", json::object()}};
    free_object["description"] = "Flexible JSON configuration (arbitrary key-value pairs)";
    return json{
        {"type", "object"},
        {"description", "VN Template response model"},
        {"required", json::array({"id", "name", "description", "config", "created_at", "updated_at"})},
        {"properties",
         {{"id", {{"type", "string"}, {"format", "uuid"}, {"description", "Unique identifier (UUID)"}}},
          {"name", {{"type", "string"}, {"description", "VN template name (globally unique)"}}},
          {"description", {{"type", "string"}, {"description", "Template description"}}},
          {"config", free_object},
          {"created_at",
           {{"type", "string"},
            {"format", "date-time"},
            {"description", "Timestamp when record was created (RFC 3339 / date-time)"}}},
          {"updated_at",
           {{"type", "string"},
            {"format", "date-time"},
            {"description", "Timestamp when record was last updated (RFC 3339 / date-time)"}}}}}};
}

}  // namespace components

json api_doc() {
    json schemas = json::object();
    // Each component after the ones it refers to.
    schemas["ErrorMessage"] = components::error_message();
    schemas["Field"] = components::field();
    schemas["SortDirection"] = components::sort_direction();
    schemas["SortField"] = components::sort_field();
    schemas["ListMeta"] = components::list_meta();
    schemas["VnTemplate"] = components::vn_template();

    // Tags form an array and so keep the order of the table below, whereas nlohmann::json sorts
    // the keys of an object.
    json tags = json::array();
    const std::pair<const char*, const char*> kTags[] = {
        {"nodes", "Node management operations"},
        {"ves", "Virtual environment (VE) operations"},
        {"ve_templates", "Virtual environment template operations"},
        {"ct_templates", "Container template operations"},
        {"templates", "Unified template operations (CT + VE templates)"},
        {"vns", "Virtual network (VN) operations"},
        {"vn_templates", "VN template operations"},
        {"tasks", "Task management and status operations"},
    };
    for (const auto& [name, description] : kTags) tags.push_back({{"name", name}, {"description", description}});

    return json{{"openapi", "3.1.0"},
                {"info",
                 {{"title", "QUELM API"},
                  {"version", "0.1.0"},
                  {"description", "A centralized service for managing multiple QUELM nodes."},
                  {"license", {{"name", ""}}}}},
                {"paths", json::object()},
                {"components", {{"schemas", schemas}}},
                {"tags", tags}};
}

// Changes the document in place and can run again without effect, since answers already present
// are kept. A document without paths is left as it is.
void add_common_errors(json& document) {
    auto paths = document.find("paths");
    if (paths == document.end() || !paths->is_object() || paths->empty()) return;
    static const char* kMethods[] = {"get", "put", "post", "delete", "options", "head", "patch", "trace"};
    for (auto& [path, item] : paths->items()) {
        // A path item may hold keys other than methods, such as shared parameters, so the known
        // method names are looked up instead of treating each member as an operation.
        for (const char* method : kMethods) {
            auto op = item.find(method);
            if (op == item.end()) continue;
            // Indexing creates a null "responses" where the operation has none; contains() is
            // false on null, and the first assignment below turns it into an object.
            json& responses = (*op)["responses"];
            if (!responses.contains("400"))
                responses["400"] = {{"description", "Bad Request - query parameter parsing error"},
                                    {"content", {{"text/plain", json::object()}}}};
            if (!responses.contains("422"))
                responses["422"] = {{"description", "Unprocessable Entity - validation / extractor failure"},
                                    {"content", {{"text/plain", json::object()}}}};
        }
    }
}

namespace {
std::string lower(std::string s) {
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}
}  // namespace

void RouterWithDocument::add(OperationDescription op) {
    json operation = std::move(op.operation);
    // Guarantees an array before the push below, replacing a "tags" of another type. Tags already
    // in the operation stay ahead of the module's tag.
    if (!operation.contains("tags") || !operation["tags"].is_array()) operation["tags"] = json::array();
    operation["tags"].push_back(op.tag);
    // Only the handler is moved out here; method and path are still needed for the document entry.
    router.route(op.method, op.path, std::move(op.handler));
    // OpenAPI keys operations by lower-case method, which is also what add_common_errors looks
    // for. Operations with the same path share one path item: "GET" and "POST" become its "get"
    // and "post". The same method and path again replaces the earlier entry.
    document["paths"][op.path][lower(op.method)] = std::move(operation);
    // Components are keyed by name and the last one wins, so modules that supply the same name
    // must supply the same schema.
    for (auto& c : op.schemas) document["components"]["schemas"][c.name] = std::move(c.schema);
}

// Takes `inner` by value so that its parts can be moved out. Only paths and components are carried
// over; its other top-level members are dropped. A path item already present under the prefixed
// path is replaced whole, not merged by method, while components are merged name by name.
void RouterWithDocument::nest(std::string_view prefix, RouterWithDocument inner) {
    router.nest(prefix, std::move(inner.router));
    if (inner.document.contains("paths"))
        for (auto& [path, item] : inner.document["paths"].items())
            document["paths"][std::string(prefix) + path] = std::move(item);
    if (inner.document.contains("components"))
        for (auto& [kind, entries] : inner.document["components"].items())
            for (auto& [name, value] : entries.items()) document["components"][kind][name] = std::move(value);
}

std::vector<OperationDescription> api_operations(const handler::SharedState& state) {
    using Group = std::vector<OperationDescription> (*)(const handler::SharedState&);
    // A module's operations get a route and a document entry only through this table. Its order,
    // and the order within each group, is the order of registration.
    static constexpr Group kGroups[] = {
        &handler::node::operations,        &handler::vn::operations,          &handler::node_vn::operations,
        &handler::ve::operations,          &handler::node_ve::operations,     &handler::ve_template::operations,
        &handler::ct_template::operations, &handler::templates::operations,   &handler::task::operations,
        &handler::vn_template::operations,
    };
    std::vector<OperationDescription> out;
    for (Group group : kGroups)
        for (auto& op : group(state)) out.push_back(std::move(op));
    return out;
}

RouterWithDocument create_openapi_router(const handler::SharedState& state) {
    RouterWithDocument outer{quelm_server::Router{}, api_doc()};
    // The inner document carries no head of its own, just the two parts that nest() takes over.
    RouterWithDocument inner{quelm_server::Router{}, json{{"paths", json::object()}, {"components", json::object()}}};
    for (auto& op : api_operations(state)) inner.add(std::move(op));
    outer.nest("/v1", std::move(inner));
    add_common_errors(outer.document);
    return outer;
}

}  // namespace quelm_controller::api
