// Reads and writes of VN template rows for the VN template endpoints; every write publishes
// its change event. Failures are RepositoryError: a taken name is a Conflict.
#pragma once

#include "db/condition.hpp"
#include "db/pool.hpp"
#include "db/repository/error.hpp"
#include "db/repository/page.hpp"
#include "dto/compute/vn_template.hpp"

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quelm_controller::api::schema {
enum class VnTemplateQueryField;
}

namespace quelm_controller::db::repository::vn_template {

template <typename T>
using Result = boost::asio::awaitable<tl::expected<T, RepositoryError>>;

// The VN template list filter: name of `vn_templates`.
struct VnTemplateMapper {
    static condition::Operand map_field(api::schema::VnTemplateQueryField field);
};

struct Page {
    std::vector<dto::compute::VnTemplate> items;
    std::optional<std::uint64_t> total;  // the templates matching the filter, when asked for
};

// The sort fields of the VN template list: `name` as text, `id` as a UUID, `created_at` and
// `updated_at` as date-times.
std::span<const SortColumn> sort_columns();

struct VnTemplateRepository {
    // Inserts the template under a new random id; a taken name gives Conflict.
    static Result<dto::compute::VnTemplate> create(const Database& db, dto::compute::VnTemplateCreate record);
    static Result<std::optional<dto::compute::VnTemplate>> get(const Database& db, Uuid id);
    // One page of the templates matching `filter`; a cursor whose length differs from the
    // sort fields gives InvalidInput (after the count, when one is wanted).
    static Result<Page> list(const Database& db, condition::Condition filter, PaginationParams page, bool with_count);
    // Writes the members the record carries and always `updated_at`; no such id gives NotFound.
    static Result<dto::compute::VnTemplate> update(const Database& db, Uuid id, dto::compute::VnTemplateUpdate record);
    // False when no row had the id.
    static Result<bool> remove(const Database& db, Uuid id);
};

}  // namespace quelm_controller::db::repository::vn_template
