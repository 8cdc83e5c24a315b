// How the controller writes texts from outside (paths, bodies, node replies) into its log lines.
#pragma once

#include <string>
#include <string_view>

namespace quelm_controller::app::node {

// A text for a log line: control characters (and `"`, `\`) escaped when it holds any control
// character, so that one event stays one line; otherwise the text as it stands.
std::string log_text(std::string_view text);

}  // namespace quelm_controller::app::node
