/*
 * Supplies the program's name and version as one fixed line.
 */
#include "version.hpp"

namespace quelm_controller {

std::string_view version_line() { return "quelm-controller 0.1.0"; }

}  // namespace quelm_controller
