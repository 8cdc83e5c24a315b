#pragma once

#include <string_view>

namespace quelm_controller {

// What the command line of both programs presents.
inline constexpr std::string_view kProgramName = "quelm-controller";
inline constexpr std::string_view kProgramVersion = "0.1.0";
inline constexpr std::string_view kProgramDescription = "QUELM Management Controller";

std::string_view version_line();

}  // namespace quelm_controller
