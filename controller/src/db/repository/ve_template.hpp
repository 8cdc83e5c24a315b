// Reads and writes of VE template rows; upserts and deletions publish their change events.
#pragma once

#include "db/condition.hpp"
#include "db/model/durable_task.hpp"
#include "db/model/ve_template.hpp"
#include "db/pool.hpp"
#include "db/repository/listing.hpp"
#include "dto/compute/update.hpp"

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <optional>
#include <string>
#include <vector>

namespace quelm_controller::api::schema {
enum class VirtualEnvironmentQueryField;
}

namespace quelm_controller::db::repository {
class Outbox;
}  // namespace quelm_controller::db::repository

namespace quelm_controller::db::repository::ve_template {

using model::ve_template::Model;

template <typename T>
using Result = boost::asio::awaitable<tl::expected<T, DbError>>;

// The VE template list filter: the same-named columns of `ve_templates`.
struct VeTemplateMapper {
    static condition::Operand map_field(api::schema::VirtualEnvironmentQueryField field);
};

struct WithTasks {
    Model ve_template;
    std::vector<model::durable_task::Model> tasks;
};

// The sort fields of the VE template list: `name`, `kind`, `uuid`, `node_id`, as text.
std::span<const SortColumn> sort_columns();
// The list plumbing of the table, over those sort fields.
const Listing<Model>& listing();

// The writes of a node's reports also run on a connection the caller holds, their change
// events (and log lines) going to the caller's outbox.
struct VeTemplateRepository : ListQueries<Model, &listing> {
    // Upsert by (UUID, node id); Created or Updated. `uuid` and `node_id` of a row never change.
    static Result<Model> create_or_update(const Database& db, std::string node_id, dto::compute::VeUpdate update);
    static tl::expected<Model, DbError> create_or_update(Connection& conn, Outbox& outbox, const std::string& node_id,
                                                         const dto::compute::VeUpdate& update);
    static Result<std::optional<Model>> get_by_uuid_and_node_id(const Database& db, std::string uuid,
                                                                std::string node_id);
    static Result<std::uint64_t> delete_by_uuid_and_node_id(const Database& db, std::string uuid, std::string node_id);
    static tl::expected<std::uint64_t, DbError> delete_by_uuid_and_node_id(Connection& conn, Outbox& outbox,
                                                                           const std::string& uuid,
                                                                           const std::string& node_id);
    // One "bulk" Deleted event when any row went.
    static Result<std::uint64_t> delete_by_node_id(const Database& db, std::string node_id);
    // The page in its sort order, each template with its RUNNING tasks (same node id,
    // resource id = uuid).
    static Result<std::vector<WithTasks>> get_all_paginated_with_tasks(const Database& db, condition::Condition filter,
                                                                       PaginationParams page);
};

}  // namespace quelm_controller::db::repository::ve_template
