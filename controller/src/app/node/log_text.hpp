// How the controller writes texts from outside (paths, bodies, node replies) into its log lines.
#pragma once

#include <string>
#include <string_view>

namespace quelm_controller::app::node {

// A text for a log line. The log writer escapes the control bytes of every message, so that
// one event stays one line whatever a text holds; the text itself is taken as it stands.
std::string log_text(std::string_view text);

}  // namespace quelm_controller::app::node
