/*
 * Brings configuration layers into one Table and hands it to read_app_config(). A file is found,
 * parsed and merged first, and the command line's JSON is turned into a Table and merged after it,
 * so the order of the two merges decides which one prevails. Configuration text given directly
 * skips the merging and is read as the whole tree. The first step that fails ends the load, and
 * its error text goes back to the caller.
 */
#include "config/loader.hpp"

#include <nlohmann/json.hpp>

#include "config/read.hpp"

namespace quelm_controller::config {
namespace {

// Recurses with table_from_json() over objects and with itself over arrays. Signed and unsigned
// integers stay apart, so a number above the int64 range keeps its value.
Value value_from_json(const nlohmann::json& j) {
    switch (j.type()) {
        case nlohmann::json::value_t::boolean: return Value::boolean(j.get<bool>());
        case nlohmann::json::value_t::number_integer: return Value::integer(j.get<std::int64_t>());
        case nlohmann::json::value_t::number_unsigned: return Value::unsigned_integer(j.get<std::uint64_t>());
        case nlohmann::json::value_t::number_float: return Value::floating(j.get<double>());
        case nlohmann::json::value_t::string: return Value::string(j.get<std::string>());
        case nlohmann::json::value_t::array: {
            List items;
            for (const auto& e : j) items.push_back(value_from_json(e));
            return Value::list(std::move(items));
        }
        case nlohmann::json::value_t::object: return Value::table(table_from_json(j));
        default: return Value::null();
    }
}

tl::expected<AppConfig, std::string> read(const Table& tree) {
    return read_app_config(tree);
}

}  // namespace

Table table_from_json(const nlohmann::json& object) {
    Table out;
    // Anything but an object, JSON null included, yields an empty table and so adds no settings.
    if (!object.is_object()) return out;
    for (const auto& [key, value] : object.items()) out.set(key, value_from_json(value));
    return out;
}

tl::expected<AppConfig, std::string> load_config(const Args& args) {
    std::optional<std::string> file;
    if (args.basic.config) file = args.basic.config->string();
    return load_config_layers(file, args.layer());
}

tl::expected<AppConfig, std::string> load_config_layers(const std::optional<std::string>& file,
                                                        const nlohmann::json& command_line) {
    Table tree;
    if (file) {
        auto found = find_config_file(*file);
        if (!found) return tl::unexpected(found.error());
        auto layer = read_config_file(*found);
        if (!layer) return tl::unexpected(layer.error());
        merge_into(tree, *layer);
    }
    merge_into(tree, table_from_json(command_line));
    return read(tree);
}

tl::expected<AppConfig, std::string> load_config_text(std::string_view bytes, FileFormat format,
                                                      const std::string& origin) {
    auto name = std::make_shared<const std::string>(origin);
    auto tree = parse_config_text(decode_utf8_lossy(bytes), format, name);
    // Parse errors name only the position, so the origin is appended here.
    if (!tree) return tl::unexpected(tree.error() + " in " + origin);
    return read(*tree);
}

}  // namespace quelm_controller::config
