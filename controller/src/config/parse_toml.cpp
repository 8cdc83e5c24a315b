// TOML through toml++; tables keep the order in which their keys stand in the file.
#include <algorithm>
#include <sstream>

#include <toml++/toml.h>

#include "config/source.hpp"

namespace quelm_controller::config {
namespace {

// Renders a date or time through toml++'s own stream output, for example `1979-05-27`.
template <class T>
std::string streamed(const T& v) {
    std::ostringstream out;
    out << v;
    return out.str();
}

// Recurses over the toml++ tree and stamps origin on each Value. Texts are copied, so the result
// does not depend on the tree's lifetime.
Value convert(const toml::node& node, const Origin& origin) {
    switch (node.type()) {
        case toml::node_type::table: {
            const auto& t = *node.as_table();
            std::vector<std::pair<const toml::key*, const toml::node*>> members;
            for (const auto& [key, value] : t) members.emplace_back(&key, &value);
            std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) {
                const auto& sa = a.first->source().begin;
                const auto& sb = b.first->source().begin;
                return sa.line != sb.line ? sa.line < sb.line : sa.column < sb.column;
            });
            Table out;
            for (const auto& [key, value] : members) out.set(std::string(key->str()), convert(*value, origin));
            return Value::table(std::move(out), origin);
        }
        case toml::node_type::array: {
            List out;
            for (const auto& e : *node.as_array()) out.push_back(convert(e, origin));
            return Value::list(std::move(out), origin);
        }
        case toml::node_type::string: return Value::string(std::string(node.as_string()->get()), origin);
        case toml::node_type::integer: return Value::integer(node.as_integer()->get(), origin);
        case toml::node_type::floating_point: return Value::floating(node.as_floating_point()->get(), origin);
        case toml::node_type::boolean: return Value::boolean(node.as_boolean()->get(), origin);
        case toml::node_type::date: return Value::string(streamed(node.as_date()->get()), origin);
        case toml::node_type::time: return Value::string(streamed(node.as_time()->get()), origin);
        case toml::node_type::date_time: return Value::string(streamed(node.as_date_time()->get()), origin);
        case toml::node_type::none: break;
    }
    // Reached only for a node without a type, since the other cases return.
    return Value::null(origin);
}

}  // namespace

tl::expected<Value, std::string> parse_toml(std::string_view text, const Origin& origin) {
    try {
        toml::table root = toml::parse(text);
        // Inside the try, so that an exception thrown while converting also comes back as an error
        // text.
        return convert(root, origin);
    } catch (const toml::parse_error& e) {
        // This handler must stand before the one for std::exception, a base of parse_error, or the
        // position would be lost.
        const auto& at = e.source().begin;
        return tl::unexpected(std::string(e.description()) + " at line " + std::to_string(at.line) + " column " +
                              std::to_string(at.column));
    } catch (const std::exception& e) {
        return tl::unexpected(std::string(e.what()));
    }
}

}  // namespace quelm_controller::config
