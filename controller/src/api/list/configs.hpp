// The list configurations of the paged lists, each built once on first use (concurrent
// first users wait) and read-only afterwards.
#pragma once

#include "api/list/pagination.hpp"

#include <array>

namespace quelm_controller::api::list {

enum class PaginationList {
    ve,           // GET /ves and GET /nodes/{node_id}/ves
    node_ve,      // documentation of GET /nodes/{node_id}/ves only
    vn,           // GET /vns and GET /nodes/{node_id}/vns
    node_vn,      // documentation of GET /nodes/{node_id}/vns only
    ve_template,  // GET /ve-templates
    ct_template,  // GET /ct-templates
    vn_template,  // GET /vn-templates
    template_,    // GET /templates
};

inline constexpr std::array<PaginationList, 8> kPaginationLists = {
    PaginationList::ve,          PaginationList::node_ve,     PaginationList::vn,          PaginationList::node_vn,
    PaginationList::ve_template, PaginationList::ct_template, PaginationList::vn_template, PaginationList::template_};

const PaginationConfig& pagination_config(PaginationList list);

}  // namespace quelm_controller::api::list
