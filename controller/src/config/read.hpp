// Reading the configuration tree into AppConfig.
#pragma once

#include <tl/expected.hpp>

#include "config/error.hpp"
#include "config/model.hpp"
#include "config/value.hpp"

namespace quelm_controller::config {

// Reads every section; absent sections and members take their defaults. The first failure
// ends the reading.
tl::expected<AppConfig, ConfigError> read_app_config(const Table& root);

}  // namespace quelm_controller::config
