// The next-page cursor: the last item's value of each sort field, as text, in sort order.
#pragma once

#include "api/schema/list_meta.hpp"
#include "db/value.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quelm_controller::db::model::ve {
struct Model;
}
namespace quelm_controller::db::model::ve_template {
struct Model;
}
namespace quelm_controller::db::model::vn {
struct Model;
}
namespace quelm_controller::db::model::ct_template {
struct Model;
}
namespace quelm_controller::dto::compute {
struct VnTemplate;
}
namespace quelm_controller::db::repository::template_ {
struct Template;
}

namespace quelm_controller::api::list {

// The texts of cursor values: numbers in decimal, UUIDs lower-case hyphenated, date-times in
// UTC with "+00:00" (never "Z") and 0, 3, 6 or 9 fraction digits.
std::string cursor_text(std::int64_t value);
std::string cursor_text(const db::Uuid& value);
std::string cursor_text(const db::Timestamp& value);

// The value of a sort field of each list's items; none for a field the item does not carry.
std::optional<std::string> cursor_field(const db::model::ve::Model& item, field::Field f);
std::optional<std::string> cursor_field(const db::model::ve_template::Model& item, field::Field f);
std::optional<std::string> cursor_field(const db::model::vn::Model& item, field::Field f);
std::optional<std::string> cursor_field(const db::model::ct_template::Model& item, field::Field f);
std::optional<std::string> cursor_field(const dto::compute::VnTemplate& item, field::Field f);
std::optional<std::string> cursor_field(const db::repository::template_::Template& item, field::Field f);

// One text per sort entry from `value_of(field)` (an optional text); absent when nothing
// was appended. Call it with the last item of a non-empty page.
template <typename Accessor>
std::optional<std::vector<std::string>> generate_cursor_with(const std::vector<schema::SortField>& sort,
                                                             Accessor value_of) {
    std::vector<std::string> cursor;
    cursor.reserve(sort.size());
    for (const auto& s : sort)
        if (auto text = value_of(s.field)) cursor.push_back(std::move(*text));
    if (cursor.empty()) return std::nullopt;
    return cursor;
}

// The cursor of an item that has a cursor_field overload.
template <typename Item>
std::optional<std::vector<std::string>> generate_cursor(const Item& last, const std::vector<schema::SortField>& sort) {
    return generate_cursor_with(sort, [&](field::Field f) { return cursor_field(last, f); });
}

}  // namespace quelm_controller::api::list
