/*
 * Finds a field by scanning kKeys, whose positions must match the enumerator values because the
 * index is cast to Field.
 */
#include "api/field.hpp"

#include <quelm/common/serde/error.hpp>

namespace quelm_controller::api::field {

tl::expected<Field, std::string> parse(std::string_view text) {
    for (std::size_t i = 0; i < kKeys.size(); ++i)
        if (kKeys[i] == text) return static_cast<Field>(i);
    return tl::unexpected(quelm_common::serde::msg::unknown_variant(text, kKeys));
}

}  // namespace quelm_controller::api::field
