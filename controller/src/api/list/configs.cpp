/*
 * Maps each paged list to a static table of the fields it knows, each with a value type, followed
 * by a second, shorter list of fields. In every table the second list repeats names from the
 * first, and a new entry should keep to that. The returned reference stays valid for the rest of
 * the program, so callers need not copy it.
 */
#include "api/list/configs.hpp"

namespace quelm_controller::api::list {

namespace {
using field::Field;
constexpr auto S = FieldType::String;
constexpr auto I = FieldType::Integer;
constexpr auto D = FieldType::DateTime;
}  // namespace

const PaginationConfig& pagination_config(PaginationList list) {
    switch (list) {
        case PaginationList::ve: {
            static const PaginationConfig c({{Field::name, S}, {Field::kind, S}, {Field::state, S}, {Field::uuid, S},
                                             {Field::node_id, S}, {Field::vcpus, I}, {Field::memory, I}},
                                            {Field::uuid, Field::node_id});
            return c;
        }
        // Same as ve without node_id, in both lists: the path already fixes the node. node_vn
        // differs from vn in the same way.
        case PaginationList::node_ve: {
            static const PaginationConfig c({{Field::name, S}, {Field::kind, S}, {Field::state, S}, {Field::uuid, S},
                                             {Field::vcpus, I}, {Field::memory, I}},
                                            {Field::uuid});
            return c;
        }
        case PaginationList::vn: {
            static const PaginationConfig c({{Field::name, S}, {Field::node_id, S}}, {Field::name, Field::node_id});
            return c;
        }
        case PaginationList::node_vn: {
            static const PaginationConfig c({{Field::name, S}}, {Field::name});
            return c;
        }
        case PaginationList::ve_template: {
            static const PaginationConfig c({{Field::name, S}, {Field::kind, S}, {Field::uuid, S}, {Field::node_id, S}},
                                            {Field::uuid, Field::node_id});
            return c;
        }
        case PaginationList::ct_template: {
            static const PaginationConfig c({{Field::name, S}, {Field::node_id, S}}, {Field::name, Field::node_id});
            return c;
        }
        // The one table with DateTime fields; their values become cursor text through the
        // timestamp overload in cursor.cpp.
        case PaginationList::vn_template: {
            static const PaginationConfig c(
                {{Field::name, S}, {Field::id, S}, {Field::created_at, D}, {Field::updated_at, D}}, {Field::name});
            return c;
        }
        // Leaves the switch for the table below, which also serves a value outside the
        // enumeration, so every path returns. With no default label, compilers that warn about
        // unhandled enumerators can point out a new list.
        case PaginationList::template_: break;
    }
    static const PaginationConfig c({{Field::name, S}, {Field::os_distro, S}, {Field::kind, S}},
                                    {Field::name, Field::os_distro});
    return c;
}

}  // namespace quelm_controller::api::list
