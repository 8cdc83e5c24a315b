/*
 * Implements list, get, create, update and delete for VN templates as coroutines over
 * VnTemplateRepository, and describes the same five operations for OpenAPI. A handler first turns
 * path, query or body into typed values, with each failure already shaped as a Response, then
 * awaits one repository call and converts the result to its schema type. Repository failures go
 * through repository_error, which maps the error kind to a status and takes the wording from the
 * calling operation. operations ties each handler to its method, path and documentation, so a
 * change to a handler's answers usually needs a matching change in its description.
 */
#include "api/handler/operations.hpp"
#include "api/handler/doc.hpp"
#include "api/handler/reply.hpp"
#include "app/state.hpp"
#include "api/filter/documentation.hpp"
#include "api/list/configs.hpp"
#include "api/list/cursor.hpp"
#include "api/list/docs.hpp"
#include "api/schema/error.hpp"
#include "api/schema/list_queries.hpp"
#include "api/schema/vn_template.hpp"
#include "db/filter/folder.hpp"
#include "db/repository/vn_template.hpp"

#include <quelm/common/log.hpp>
#include <quelm/common/uuid.hpp>
#include <quelm/server/extract.hpp>
#include <quelm/server/extract_body.hpp>

namespace quelm_controller::api::handler::vn_template {

namespace {

constexpr std::string_view kTarget = "quelm_controller::api::handler::vn_template";
using db::repository::RepositoryError;
using db::repository::vn_template::VnTemplateRepository;
using nlohmann::json;
using quelm_server::Request;
using quelm_server::Response;
namespace extract = quelm_server::extract;
namespace log = quelm_common::log;

// Shared by the error mapping and by the get and delete handlers, so a missing template reads the
// same whether the repository reports it as an error or as an empty result.
constexpr std::string_view kNotFound = "VN template not found";

Response error(int status, std::string_view message) {
    return reply::json(status, schema::ErrorMessage::new_(message));
}

// The texts of one operation's error enumeration: what each RepositoryError kind answers.
struct ErrorTexts {
    // Also the fallback for kinds that repository_error does not test for by name, so it should
    // make sense for any failure of the operation.
    std::string_view internal;                 // the Database kind (and kinds the operation lacks)
    std::optional<std::string_view> conflict;  // none: the database's own message
    // Callers that give only the first two texts get this default; the list operation replaces it,
    // since its input consists of paging values.
    std::string_view invalid_input = "Invalid request";
};

// The branch is picked at compile time for each alternative of the variant. For a Conflict, create
// supplies a fixed text and answers 409 with "VN template with this name already exists", while
// update passes nullopt and answers 409 with the message held in the error. That message is only
// viewed, not copied, so e must outlive the call to error(); the callers keep it in their local
// result.
Response repository_error(const RepositoryError& e, const ErrorTexts& texts) {
    return std::visit(
        [&](const auto& kind) -> Response {
            using K = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<K, RepositoryError::NotFound>) return error(404, kNotFound);
            else if constexpr (std::is_same_v<K, RepositoryError::Conflict>)
                return error(409, texts.conflict ? *texts.conflict : std::string_view(kind.message));
            else if constexpr (std::is_same_v<K, RepositoryError::InvalidInput>) return error(400, texts.invalid_input);
            else return error(500, texts.internal);
        },
        e.variant());
}

// Reads the "id" path segment for get, update and delete. The lambda reduces the parser's result
// to an optional, so the reason for a failed parse is dropped and path_with builds the refusal
// from the names given here.
tl::expected<quelm_common::uuid::Uuid, Response> path_id(const Request& request) {
    return extract::path_with(request, "id", "UUID", [](std::string_view text) {
        auto id = quelm_common::uuid::parse(text);
        return id ? std::optional(*id) : std::nullopt;
    });
}

// A body the reader refused, answered here: 400 with the refusal's text.
template <typename T>
tl::expected<T, Response> body_of(const Request& request) {
    // Only the text of the reader's refusal is carried over; the status is set to 400 and the text
    // is wrapped in an ErrorMessage, like the other errors built by error().
    auto body = extract::json_body<T>(request);
    if (!body) return tl::unexpected(error(400, body.error().body.view()));
    return body;
}

// Unlike the plain VN list, one repository call delivers both the items and the total, with
// page->with_count saying whether a total is wanted. Paging errors are answered before the
// database handle is taken.
boost::asio::awaitable<Response> list_vn_templates(SharedState state, Request request) {
    auto query = extract::query(request, list::PaginationQuery::read);
    if (!query) co_return std::move(query.error());
    auto filter = extract::query(request, schema::VnTemplateQuery::read);
    if (!filter) co_return std::move(filter.error());
    auto page = list::parse_pagination_query(*query, list::pagination_config(list::PaginationList::vn_template));
    if (!page) co_return error(400, page.error());

    auto condition = db::filter::fold<db::repository::vn_template::VnTemplateMapper>(*filter);
    const db::Database db = state->request_db();
    auto listed = co_await VnTemplateRepository::list(db, condition, *page, page->with_count);
    // The third text overrides the default for InvalidInput, so a page the repository rejects
    // still answers 400, worded as a paging problem.
    if (!listed)
        co_return repository_error(listed.error(), {"Failed to list VN templates", std::nullopt,
                                                    "Invalid pagination parameters"});
    schema::VnTemplatesResponse body;
    std::optional<std::vector<std::string>> cursor;
    // The cursor marks the last item of this page. Nothing here checks whether further rows exist,
    // so a final page that has items can carry a cursor too; a client may then fetch one more page
    // and find it empty. With no items the cursor stays unset and back() is not called.
    if (!listed->items.empty()) cursor = list::generate_cursor(listed->items.back(), page->sort);
    for (const auto& item : listed->items) body.vn_templates.push_back(schema::VnTemplate::from(item));
    body.meta = schema::ListMeta{page->limit, listed->total, std::move(cursor), page->sort};
    co_return reply::json(200, body);
}

// The result has two layers: the outer one fails when the repository reports an error, the inner
// one is empty when no template has this id. Both must be tested before **found is read.
boost::asio::awaitable<Response> get_vn_template(SharedState state, Request request) {
    auto id = path_id(request);
    if (!id) co_return std::move(id.error());
    const db::Database db = state->request_db();
    auto found = co_await VnTemplateRepository::get(db, *id);
    if (!found) co_return repository_error(found.error(), {"Failed to fetch VN template", std::nullopt});
    if (!*found) co_return error(404, kNotFound);
    co_return reply::json(200, schema::VnTemplate::from(**found));
}

// The record is moved into the repository call, so its name is logged beforehand; the later log
// line and the reply use the stored template that comes back, including its id.
boost::asio::awaitable<Response> create_vn_template(SharedState state, Request request) {
    auto body = body_of<schema::CreateVnTemplateRequest>(request);
    if (!body) co_return std::move(body.error());
    auto record = schema::to_vn_template_create(*body);
    log::info(kTarget, "Creating VN template: {}", record.name);
    const db::Database db = state->request_db();
    // The conflict text is fixed here because the operation has one documented conflict, a name
    // already in use. Without it the client would get the message carried by the error.
    auto created = co_await VnTemplateRepository::create(db, std::move(record));
    if (!created)
        co_return repository_error(created.error(),
                                   {"Failed to create VN template", "VN template with this name already exists"});
    log::info(kTarget, "Successfully created VN template: {} ({})", created->name, created->id.to_string());
    co_return reply::json(201, schema::VnTemplate::from(*created));
}

// The id is checked before the body, so a request with both wrong is answered for the id alone.
// The repository call comes last, after both have been accepted.
boost::asio::awaitable<Response> update_vn_template(SharedState state, Request request) {
    auto id = path_id(request);
    if (!id) co_return std::move(id.error());
    auto body = body_of<schema::UpdateVnTemplateRequest>(request);
    if (!body) co_return std::move(body.error());
    auto record = schema::to_vn_template_update(*body);
    log::info(kTarget, "Updating VN template: {}", id->to_string());
    const db::Database db = state->request_db();
    auto updated = co_await VnTemplateRepository::update(db, *id, std::move(record));
    // A missing template arrives as the NotFound kind and becomes 404 in repository_error; a
    // successful result holds the template itself, so there is no second emptiness test as in get.
    if (!updated) co_return repository_error(updated.error(), {"Failed to update VN template", std::nullopt});
    log::info(kTarget, "Successfully updated VN template: {} ({})", updated->name, updated->id.to_string());
    co_return reply::json(200, schema::VnTemplate::from(*updated));
}

// Success of the call and success of the deletion are separate: a result that holds a false value
// means nothing was removed and answers 404. Deleting the same id twice therefore gives 204 and
// then 404, if nothing recreates it in between.
boost::asio::awaitable<Response> delete_vn_template(SharedState state, Request request) {
    auto id = path_id(request);
    if (!id) co_return std::move(id.error());
    // Logged before the attempt, so this line alone does not show that a template was removed; the
    // line after the call does.
    log::info(kTarget, "Deleting VN template: {}", id->to_string());
    const db::Database db = state->request_db();
    auto removed = co_await VnTemplateRepository::remove(db, *id);
    if (!removed) co_return repository_error(removed.error(), {"Failed to delete VN template", std::nullopt});
    if (!*removed) co_return error(404, kNotFound);
    log::info(kTarget, "Successfully deleted VN template: {}", id->to_string());
    co_return Response::empty(204);
}

// ---- OpenAPI

json error_response(std::string_view description) { return doc::described(description, "ErrorMessage"); }

json id_param() {
    return doc::path_param("id", "VN template UUID", {{"type", "string"}, {"format", "uuid"}});
}

// Starts from the generic paging parameters of this list and appends one entry for each filter
// field. The response schema is written inline instead of referring to a named component, which is
// why operations registers no component for this route.
json list_operation() {
    json parameters = list::pagination_params_doc(list::PaginationList::vn_template);
    for (auto& p : filter::documentation::filter_params<schema::VnTemplateQuery>()) parameters.push_back(p);
    return {{"operationId", "list_vn_templates"},
            {"summary", "List all VN templates with cursor-based pagination"},
            {"description",
             "Returns a paginated list of all VN template configurations with support for cursor-based pagination "
             "and sorting"},
            {"parameters", std::move(parameters)},
            {"responses",
             {{"200",
               {{"description", "List of VN templates retrieved successfully"},
                {"content", {{"application/json", {{"schema", schema::vn_templates_response_schema()}}}}}}},
              {"400", error_response("Invalid query parameters")},
              {"500", error_response("Internal server error")}}}};
}

// OpenAPI expects a list of parameters. The explicit json::array keeps the single entry inside an
// array, where plain braces around one json value may be taken as a copy of that value.
json get_operation() {
    return {{"operationId", "get_vn_template"},
            {"summary", "Get a VN template by ID"},
            {"description", "Returns a specific VN template configuration by its UUID"},
            {"parameters", json::array({id_param()})},
            {"responses",
             {{"200", doc::described("VN template retrieved successfully", "VnTemplate")},
              {"404", error_response("VN template not found")},
              {"500", error_response("Internal server error")}}}};
}

// The body is marked as required, in line with the handler, which refuses a request whose body
// cannot be read. 201 is the status that create_vn_template sends on success.
json create_operation() {
    return {{"operationId", "create_vn_template"},
            {"summary", "Create a new VN template"},
            {"description", "Creates a new VN template configuration with a unique name"},
            {"requestBody", {{"content", doc::json_content("CreateVnTemplateRequest")}, {"required", true}}},
            {"responses",
             {{"201", doc::described("VN template created successfully", "VnTemplate")},
              {"400", error_response("Invalid request")},
              {"409", error_response("VN template with this name already exists")},
              {"500", error_response("Internal server error")}}}};
}

json update_operation() {
    return {{"operationId", "update_vn_template"},
            {"summary", "Update an existing VN template"},
            {"description",
             "Partially updates a VN template configuration by its UUID. Only provided fields will be updated."},
            {"parameters", json::array({id_param()})},
            {"requestBody", {{"content", doc::json_content("UpdateVnTemplateRequest")}, {"required", true}}},
            {"responses",
             {{"200", doc::described("VN template updated successfully", "VnTemplate")},
              {"400", error_response("Invalid request")},
              {"404", error_response("VN template not found")},
              {"409", error_response("VN template with this name already exists")},
              {"500", error_response("Internal server error")}}}};
}

// The 204 entry names no content because delete_vn_template answers with an empty body.
json delete_operation() {
    return {{"operationId", "delete_vn_template"},
            {"summary", "Delete a VN template"},
            {"description", "Deletes a VN template configuration by its UUID"},
            {"parameters", json::array({id_param()})},
            {"responses",
             {{"204", {{"description", ""}}},
              {"404", error_response("VN template not found")},
              {"500", error_response("Internal server error")}}}};
}

}  // namespace

// The two operations with a request body each carry their own component list: the request type
// first, then whatever vn_template_request_schemas adds. The shared helper runs once per list so
// that neither description relies on the other. Both lists must be complete before they are moved
// into out.
std::vector<OperationDescription> operations(const SharedState& state) {
    std::vector<Component> create_schemas{{"CreateVnTemplateRequest", schema::create_vn_template_request_schema()}};
    schema::vn_template_request_schemas(create_schemas);
    std::vector<Component> update_schemas{{"UpdateVnTemplateRequest", schema::update_vn_template_request_schema()}};
    schema::vn_template_request_schemas(update_schemas);

    std::vector<OperationDescription> out;
    // bind takes the handler as a template argument and the state as a value argument. Several
    // entries share a path and differ by method alone, so the pair of both identifies a route.
    out.push_back({"GET", "/vn-templates", "vn_templates", list_operation(), {}, bind<list_vn_templates>(state)});
    out.push_back({"POST", "/vn-templates", "vn_templates", create_operation(), std::move(create_schemas),
                   bind<create_vn_template>(state)});
    out.push_back({"GET", "/vn-templates/{id}", "vn_templates", get_operation(), {}, bind<get_vn_template>(state)});
    out.push_back({"PATCH", "/vn-templates/{id}", "vn_templates", update_operation(), std::move(update_schemas),
                   bind<update_vn_template>(state)});
    out.push_back(
        {"DELETE", "/vn-templates/{id}", "vn_templates", delete_operation(), {}, bind<delete_vn_template>(state)});
    return out;
}

}  // namespace quelm_controller::api::handler::vn_template
