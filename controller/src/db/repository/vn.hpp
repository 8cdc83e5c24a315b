// Reads and writes of VN rows; upserts and deletions publish their change events.
#pragma once

#include "db/condition.hpp"
#include "db/model/durable_task.hpp"
#include "db/model/vn.hpp"
#include "db/pool.hpp"
#include "db/repository/listing.hpp"
#include "dto/compute/update.hpp"

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <optional>
#include <string>
#include <vector>

namespace quelm_controller::api::schema {
enum class VirtualNetworkQueryField;
}

namespace quelm_controller::db::repository {
class Outbox;
}  // namespace quelm_controller::db::repository

namespace quelm_controller::db::repository::vn {

using model::vn::Model;

template <typename T>
using Result = boost::asio::awaitable<tl::expected<T, DbError>>;

// The VN list filter: name and node_id of `vns`.
struct VnMapper {
    static condition::Operand map_field(api::schema::VirtualNetworkQueryField field);
};

struct WithTasks {
    Model vn;
    std::vector<model::durable_task::Model> tasks;
};

// The sort fields of the VN lists: `name` and `node_id`, as text.
std::span<const SortColumn> sort_columns();
// The list plumbing of the table, over those sort fields.
const Listing<Model>& listing();

// The writes of a node's reports also run on a connection the caller holds, their change
// events (and log lines) going to the caller's outbox.
struct VnRepository : ListQueries<Model, &listing> {
    // Upsert by (name, node id); publishes Created or Updated.
    static Result<Model> create_or_update(const Database& db, dto::compute::VnUpdate update);
    static tl::expected<Model, DbError> create_or_update(Connection& conn, Outbox& outbox,
                                                         const dto::compute::VnUpdate& update);
    static Result<std::optional<Model>> get_by_name_and_node(const Database& db, std::string name, std::string node_id);
    static Result<std::vector<Model>> get_by_node_id(const Database& db, std::string node_id);
    static tl::expected<std::vector<Model>, DbError> get_by_node_id(Connection& conn, const std::string& node_id);
    static Result<void> delete_by_name_and_node(const Database& db, std::string name, std::string node_id);
    static tl::expected<void, DbError> delete_by_name_and_node(Connection& conn, Outbox& outbox, const std::string& name,
                                                               const std::string& node_id);
    // One Deleted event per row.
    static Result<std::uint64_t> delete_by_node_id(const Database& db, std::string node_id);

    // The page in its sort order, each VN with its RUNNING tasks (same node id, resource id = name).
    static Result<std::vector<WithTasks>> get_all_paginated_with_tasks(const Database& db, condition::Condition filter,
                                                                       PaginationParams page);
};

}  // namespace quelm_controller::db::repository::vn
