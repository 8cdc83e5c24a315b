// Reads and writes of VE rows; upserts and deletions publish their change events.
#pragma once

#include "db/condition.hpp"
#include "db/model/durable_task.hpp"
#include "db/model/ve.hpp"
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

namespace quelm_controller::db::repository::ve {

using model::ve::Model;

template <typename T>
using Result = boost::asio::awaitable<tl::expected<T, DbError>>;

// A VE of a page with its running durable tasks.
// The VE list filter: the same-named columns of `ves`.
struct VeMapper {
    static condition::Operand map_field(api::schema::VirtualEnvironmentQueryField field);
};

struct WithTasks {
    Model ve;
    std::vector<model::durable_task::Model> tasks;
};

// The sort fields of the VE lists; `vcpus` and `memory` compare as integers.
std::span<const SortColumn> sort_columns();
// The list plumbing of the table, over those sort fields.
const Listing<Model>& listing();

// The writes that a node's reports make come in two forms: on a pooled connection, publishing
// their change events when done, and on a connection the caller holds, where the change events
// (and log lines) go to the caller's outbox.
struct VeRepository : ListQueries<Model, &listing> {
    // Upsert by UUID: a row of another node moves to the update's node. Publishes Created or
    // Updated, then StateUpdated with the stored state.
    static Result<Model> create_or_update(const Database& db, std::string node_id, dto::compute::VeUpdate update);
    static tl::expected<Model, DbError> create_or_update(Connection& conn, Outbox& outbox, const std::string& node_id,
                                                         const dto::compute::VeUpdate& update);
    // Sets `state` and `updated_at` of the node's VE with this UUID in one statement and
    // publishes StateUpdated with the new state. False when the node has no such VE: nothing
    // is written and nothing published.
    static Result<bool> update_state(const Database& db, std::string node_id, std::string uuid, std::string state);
    static tl::expected<bool, DbError> update_state(Connection& conn, Outbox& outbox, const std::string& node_id,
                                                    const std::string& uuid, const std::string& state);
    static Result<std::optional<Model>> get_by_uuid(const Database& db, std::string uuid);
    static Result<std::optional<Model>> get_by_uuid_and_node_id(const Database& db, std::string uuid,
                                                                std::string node_id);
    static Result<std::uint64_t> delete_by_uuid_and_node_id(const Database& db, std::string uuid, std::string node_id);
    static tl::expected<std::uint64_t, DbError> delete_by_uuid_and_node_id(Connection& conn, Outbox& outbox,
                                                                           const std::string& uuid,
                                                                           const std::string& node_id);
    // No events.
    static Result<std::uint64_t> delete_by_node_id(const Database& db, std::string node_id);

    // The page in its sort order, each VE with its RUNNING tasks (same node id, resource id = uuid).
    static Result<std::vector<WithTasks>> get_all_paginated_with_tasks(const Database& db, condition::Condition filter,
                                                                       PaginationParams page);
};

}  // namespace quelm_controller::db::repository::ve
