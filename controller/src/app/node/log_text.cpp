/*
 * Copies the viewed characters into an owning string, unchanged.
 */
#include "app/node/log_text.hpp"

namespace quelm_controller::app::node {

std::string log_text(std::string_view text) { return std::string(text); }

}  // namespace quelm_controller::app::node
