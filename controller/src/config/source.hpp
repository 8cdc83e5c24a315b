// Finding, reading and parsing the configuration file into the configuration tree.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "quelm/common/config/value.hpp"
#include "quelm/common/file.hpp"

namespace quelm_controller::config {

// The configuration tree and file reading are shared with the libraries that read their own
// settings from it.
using quelm_common::config::Entry;
using quelm_common::config::List;
using quelm_common::config::merge_into;
using quelm_common::config::Origin;
using quelm_common::config::Table;
using quelm_common::config::Value;
using quelm_common::file::os_error_text;
using quelm_common::file::read_whole_file;

enum class FileFormat { Toml, Json, Yaml, Ini, Json5 };

struct ConfigFile {
    std::filesystem::path path;  // absolute
    FileFormat format;
};

// Finds the file named by `name` (relative to the working directory): the file itself when
// its extension names a format, else the first of name.toml, name.json, name.yaml, name.yml,
// name.ini, name.json5 that exists.
tl::expected<ConfigFile, std::string> find_config_file(const std::string& name);

// Reads the whole file and parses it; values carry the file's path relative to the working
// directory as origin. Errors are complete texts.
tl::expected<Table, std::string> read_config_file(const ConfigFile& file);

// Skips a leading UTF-8 byte-order mark and replaces every invalid UTF-8 sequence by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// Parses configuration text whose top level must be a table. The error is the parser's
// message without the file name.
tl::expected<Table, std::string> parse_config_text(std::string_view text, FileFormat format,
                                                   const Origin& origin);

// The parsers behind parse_config_text, one per format.
tl::expected<Value, std::string> parse_toml(std::string_view text, const Origin& origin);
tl::expected<Value, std::string> parse_yaml(std::string_view text, const Origin& origin);
tl::expected<Value, std::string> parse_ini(std::string_view text, const Origin& origin);
tl::expected<Value, std::string> parse_json(std::string_view text, const Origin& origin);
tl::expected<Value, std::string> parse_json5(std::string_view text, const Origin& origin);

// An integer written with `digits` in `base`: signed 64-bit when it fits, else unsigned
// 64-bit, else the nearest float.
Value integer_from_digits(const std::string& digits, int base, bool negative, const Origin& origin);

}  // namespace quelm_controller::config
