// Reading the configuration tree into AppConfig.
#pragma once

#include <string>

#include <tl/expected.hpp>

#include "config/model.hpp"
#include "config/source.hpp"

namespace quelm_controller::config {

// Reads every section; absent sections and members take their defaults. The first failure
// ends the reading; its text names the key and, for a converted value, the file.
tl::expected<AppConfig, std::string> read_app_config(const Table& root);

}  // namespace quelm_controller::config
