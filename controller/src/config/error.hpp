// A failure of reading the configuration tree into its records.
#pragma once

#include <string>
#include <string_view>

#include "config/value.hpp"

namespace quelm_controller::config {

struct ConfigError {
    std::string message;  // the reader's message
    std::string key;      // "a.b[0].c"; empty at the root
    Origin origin;        // set for values of the wrong type that came from a file

    // The message, then " for key `{key}`" and " in {origin}" where known.
    std::string text() const;

    // Places the failure inside the member `name`, respectively the list position `index`.
    ConfigError in_member(std::string_view name) &&;
    ConfigError in_element(std::size_t index) &&;
};

}  // namespace quelm_controller::config
