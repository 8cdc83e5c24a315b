// The OpenAPI query parameters "sort", "after" and "limit" of one list, from its
// configuration.
#pragma once

#include "api/list/configs.hpp"

#include <nlohmann/json.hpp>

namespace quelm_controller::api::list {

// The three parameters in the order sort, after, limit ("with_count" is not documented).
nlohmann::json pagination_params_doc(const PaginationConfig& config);
inline nlohmann::json pagination_params_doc(PaginationList list) {
    return pagination_params_doc(pagination_config(list));
}

}  // namespace quelm_controller::api::list
