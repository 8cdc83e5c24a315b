// The unified template listing: container OS templates and VE templates merged, each distinct
// template once with the places (node, identifier) where it exists.
#pragma once

#include "db/condition.hpp"
#include "db/connection.hpp"
#include "db/repository/page.hpp"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace quelm_controller::api::schema {
enum class TemplateQueryField;
}

namespace quelm_controller::db::repository::template_ {

// The unified template list filter, over the merged columns: name, os_distro and the
// computed kind.
struct TemplateMapper {
    static condition::Operand map_field(api::schema::TemplateQueryField field);
};

struct Template {
    std::string name;
    std::string description;
    std::string os_distro;
    std::string kind;  // "CT_OS_TEMPLATE", "CT_VE_TEMPLATE", "VM_VE_TEMPLATE" or "VE_TEMPLATE"
    nlohmann::json objects = nlohmann::json::array();  // [{"node_id": ..., "id": ...}, ...]
};

struct Page {
    std::vector<Template> items;  // sorted, after the cursor, at most the limit
    std::uint64_t rows_read = 0;  // the rows the statement gave, before the cursor and the cut
};

struct TemplateRepository {
    // One statement, then the in-memory sort, cursor filter and cut.
    static tl::expected<Page, DbError> get_page(Connection& connection, const condition::Condition& filter,
                                                const PaginationParams& page);
    // `filter` is over the merged columns `name`, `os_distro` and `kind` (the computed kind).
    // Runs on the given connection (call it inside Database::run).
    static tl::expected<std::vector<Template>, DbError> build_and_execute_query(Connection& connection,
                                                                                const condition::Condition& filter,
                                                                                const PaginationParams& page);
    // Stable byte-wise sort by the sort fields.
    static void apply_sorting(std::vector<Template>& items, const std::vector<SortField>& sort);
    // Drops the items up to and including the cursor's position.
    static tl::expected<void, DbError> apply_cursor_filter(std::vector<Template>& items,
                                                           const std::vector<SortField>& sort,
                                                           const std::vector<CursorValue>& cursor);
};

}  // namespace quelm_controller::db::repository::template_
