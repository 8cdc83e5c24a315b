// Reads and writes of container OS template rows; upserts and deletions publish events.
#pragma once

#include "db/condition.hpp"
#include "db/model/ct_template.hpp"
#include "db/pool.hpp"
#include "db/repository/page.hpp"

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace protocol {
class CtTemplate;
}  // namespace protocol

namespace quelm_controller::api::schema {
enum class CtTemplateQueryField;
}

namespace quelm_controller::db::repository {
class Outbox;
}  // namespace quelm_controller::db::repository

namespace quelm_controller::db::repository::ct_template {

using model::ct_template::Model;

template <typename T>
using Result = boost::asio::awaitable<tl::expected<T, DbError>>;

// The container template list filter: name of `ct_templates`.
struct CtTemplateMapper {
    static condition::Operand map_field(api::schema::CtTemplateQueryField field);
};

struct Page {
    std::vector<Model> rows;
    std::optional<std::uint64_t> total;  // when asked for
};

// The sort fields of the CT template list: `name` and `node_id`, as text.
std::span<const SortColumn> sort_columns();

// The writes of a node's reports also run on a connection the caller holds, their change
// events and log lines going to the caller's outbox.
struct CtTemplateRepository {
    // Read, then insert or update (the template list path).
    static Result<Model> create_or_update(const Database& db, std::string node_id, const protocol::CtTemplate& tpl);
    static tl::expected<Model, DbError> create_or_update(Connection& conn, Outbox& outbox, const std::string& node_id,
                                                         const protocol::CtTemplate& tpl);
    // One INSERT ... ON CONFLICT DO UPDATE (the full snapshot path); none when the row cannot be read back.
    static Result<std::optional<Model>> create_or_update_2(const Database& db, std::string node_id,
                                                           const protocol::CtTemplate& tpl);
    static tl::expected<std::optional<Model>, DbError> create_or_update_2(Connection& conn, Outbox& outbox,
                                                                          const std::string& node_id,
                                                                          const protocol::CtTemplate& tpl);
    static Result<std::optional<Model>> get_by_name_and_node_id(const Database& db, std::string name,
                                                                std::string node_id);
    // One "bulk" Deleted event when any row went.
    static Result<std::uint64_t> delete_by_node_id(const Database& db, std::string node_id);
    static Result<Page> get_all_paginated(const Database& db, condition::Condition filter, PaginationParams page,
                                          bool with_count);
};

}  // namespace quelm_controller::db::repository::ct_template
