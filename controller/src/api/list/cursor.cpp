/*
 * Renders one field of a list item as text, so that the item's position can be written into a
 * cursor. The overloads of cursor_field choose by item type, and the cursor_text overloads convert
 * values that are not strings. A field the type does not offer gives nullopt instead of an error.
 * Each field named in configs.cpp has its branch here, and a field added there needs one as well.
 */
#include "api/list/cursor.hpp"

#include "db/model/ct_template.hpp"
#include "db/model/ve.hpp"
#include "db/model/ve_template.hpp"
#include "db/model/vn.hpp"
#include "db/repository/template.hpp"
#include "dto/compute/vn_template.hpp"

#include <quelm/common/datetime.hpp>

namespace quelm_controller::api::list {

using field::Field;

std::string cursor_text(std::int64_t value) { return std::to_string(value); }
std::string cursor_text(const db::Uuid& value) { return value.to_string(); }
// The value is taken as UTC before formatting, so the text does not vary with a local time zone.
std::string cursor_text(const db::Timestamp& value) {
    return quelm_common::datetime::format_rfc3339_numeric_offset(value.to_utc());
}

namespace {
// VEs and VE templates carry the same sortable fields.
template <typename Machine>
std::optional<std::string> machine_field(const Machine& m, Field f) {
    switch (f) {
        case Field::uuid: return m.uuid;
        case Field::name: return m.name;
        case Field::kind: return m.kind;
        case Field::state: return m.state;
        case Field::node_id: return m.node_id;
        // The braces reject a narrowing conversion at compile time and select the integer
        // overload; 4 vcpus become "4".
        case Field::vcpus: return cursor_text(std::int64_t{m.vcpus});
        case Field::memory: return cursor_text(std::int64_t{m.memory});
        default: return std::nullopt;
    }
}
}  // namespace

// Both machine overloads use the one template, so either model must keep all seven members, even
// those its own list configuration leaves out, such as state for VE templates.
std::optional<std::string> cursor_field(const db::model::ve::Model& item, Field f) { return machine_field(item, f); }
std::optional<std::string> cursor_field(const db::model::ve_template::Model& item, Field f) {
    return machine_field(item, f);
}

std::optional<std::string> cursor_field(const db::model::vn::Model& item, Field f) {
    if (f == Field::name) return item.name;
    if (f == Field::node_id) return item.node_id;
    return std::nullopt;
}

std::optional<std::string> cursor_field(const db::model::ct_template::Model& item, Field f) {
    if (f == Field::name) return item.name;
    if (f == Field::node_id) return item.node_id;
    return std::nullopt;
}

// Works on the dto type, not on a database model; id and both timestamps pass through cursor_text.
std::optional<std::string> cursor_field(const dto::compute::VnTemplate& item, Field f) {
    switch (f) {
        case Field::name: return item.name;
        case Field::id: return cursor_text(item.id);
        case Field::created_at: return cursor_text(item.created_at);
        case Field::updated_at: return cursor_text(item.updated_at);
        default: return std::nullopt;
    }
}

// Templates have no uuid or node_id branch here, so asking for Field::uuid yields nullopt.
std::optional<std::string> cursor_field(const db::repository::template_::Template& item, Field f) {
    switch (f) {
        case Field::name: return item.name;
        case Field::os_distro: return item.os_distro;
        case Field::kind: return item.kind;
        default: return std::nullopt;
    }
}

}  // namespace quelm_controller::api::list
