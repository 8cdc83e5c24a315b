// Loading the configuration: the file named on the command line, the command line's
// listener options laid over it key by key, the result read into AppConfig.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include "config/args.hpp"
#include "config/model.hpp"
#include "config/source.hpp"

namespace quelm_controller::config {

// The configuration of this start: the file named by --config (if any) with the command
// line's listener options laid over it. The error is the text to print after "Error: ".
tl::expected<AppConfig, std::string> load_config(const Args& args);

// `file`: the path given to --config, if any; `command_line`: the table the command line
// contributes ({"listener": {...}} or an empty object). The error is the text to print.
tl::expected<AppConfig, std::string> load_config_layers(const std::optional<std::string>& file,
                                                        const nlohmann::json& command_line);

// Reads configuration text of the given format as if it were the only layer; `origin`
// names it in errors.
tl::expected<AppConfig, std::string> load_config_text(std::string_view bytes, FileFormat format,
                                                      const std::string& origin);

// A layer without origin made from a JSON object.
Table table_from_json(const nlohmann::json& object);

}  // namespace quelm_controller::config
