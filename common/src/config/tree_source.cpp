/*
 * Reads a tree of config values with loose typing: a number may come from a string, a string from
 * a number. Each conversion looks at the kind of the source's current value and either sets the
 * output or records an "invalid type" failure. ConfigSource falls back to the strict TreeSource
 * reading when literal() holds, and remembers the origin of a refused value so that error_text can
 * name it.
 */
#include "quelm/common/config/tree_source.hpp"

#include <cmath>
#include <limits>

#include "quelm/common/config/text.hpp"
#include "quelm/common/serde/convert.hpp"

namespace quelm_common::serde {

// Copies the tree recursively. A table becomes a JSON object, which sorts its members by name, so
// the table's own order is lost.
nlohmann::json TreeTraits<quelm_common::config::Value>::to_json(const Node& n) {
    switch (n.kind()) {
        case Kind::Null: return nullptr;
        case Kind::Bool: return n.as_bool();
        case Kind::Int: return n.as_int();
        case Kind::UInt: return n.as_uint();
        case Kind::Float: return n.as_float();
        case Kind::String: return n.as_string();
        case Kind::List: {
            nlohmann::json out = nlohmann::json::array();
            for (const auto& e : n.as_list()) out.push_back(to_json(e));
            return out;
        }
        case Kind::Table: {
            nlohmann::json out = nlohmann::json::object();
            for (const auto& [k, v] : n.as_table()) out[k] = to_json(v);
            return out;
        }
    }
    return nullptr;
}

}  // namespace quelm_common::serde

namespace quelm_common::config {
namespace {

using Kind = Value::Kind;

// The loose reading of an unsigned number, shared by convert_u64 and, through it, convert_u32;
// nullopt means refused, and the caller words the error.
std::optional<std::uint64_t> as_u64(const Value& v) {
    switch (v.kind()) {
        case Kind::UInt: return v.as_uint();
        case Kind::Int:
            if (v.as_int() >= 0) return static_cast<std::uint64_t>(v.as_int());
            break;
        case Kind::Bool: return v.as_bool() ? 1 : 0;
        case Kind::Float: {
            // The nearest integer; negative and too large numbers are refused.
            double r = std::round(v.as_float());
            // Halves round away from zero: 2.5 gives 3 and -0.5 gives -1, which is refused, while
            // -0.4 gives zero and passes. The upper bound is 2^64 and must stay exclusive, since
            // casting a double that large is undefined. NaN fails both comparisons.
            if (r >= 0 && r < 18446744073709551616.0) return static_cast<std::uint64_t>(r);
            break;
        }
        case Kind::String: {
            // A switch word, else an optional "+" and decimal digits only.
            int word = serde::convert::switch_word(v.as_string());
            // A negative result means the text is no switch word; otherwise it is the number
            // itself.
            if (word >= 0) return static_cast<std::uint64_t>(word);
            std::uint64_t n = 0;
            if (serde::convert::decimal_u64(v.as_string(), n)) return n;
            break;
        }
        default: break;
    }
    return std::nullopt;
}

}  // namespace

bool ConfigSource::read_string(std::string& out, std::string_view expecting) {
    if (literal()) return TreeSource::read_string(out, expecting);
    return convert_text(*this, out);
}

// Integers count as true when they are not zero, negative ones included. Floats, null, lists,
// tables and strings that are no switch word end in the failure below.
bool ConfigSource::read_bool(bool& out, std::string_view expecting) {
    if (literal()) return TreeSource::read_bool(out, expecting);
    const Value& v = value();
    switch (v.kind()) {
        case Kind::Bool: out = v.as_bool(); return true;
        case Kind::Int: out = v.as_int() != 0; return true;
        case Kind::UInt: out = v.as_uint() != 0; return true;
        case Kind::String: {
            int word = serde::convert::switch_word(v.as_string());
            if (word < 0) break;
            out = word == 1;
            return true;
        }
        default: break;
    }
    fail_converted(v, "a boolean");
    return false;
}

// Builds messages such as "invalid type: 64-bit integer `-1`, expected an unsigned 64 bit or less
// integer", and keeps the value's origin for error_text.
void ConfigSource::fail_converted(const Value& v, std::string_view expected) {
    failure_origin_ = v.origin();
    fail_data("invalid type: " + describe_converted(v) + ", expected " + std::string(expected));
}

std::optional<serde::Position> ConfigSource::failure_position(bool peeked, std::optional<Form> closing) {
    // A strict read fails inside TreeSource and does not pass through fail_converted, so the
    // origin is filled in here, from the current value, unless one is already known.
    if (!failure_origin_ && literal() && error().message.starts_with("invalid type: ")) failure_origin_ = value().origin();
    return TreeSource::failure_position(peeked, closing);
}

// Adds the key path and the origin to the message, leaving out whichever is missing.
std::string ConfigSource::error_text() const {
    std::string out = error().message;
    if (!error().path.empty()) out += " for key `" + error().path + "`";
    if (failure_origin_) out += " in " + *failure_origin_;
    return out;
}

bool convert_u64(ConfigSource& src, std::uint64_t& out) {
    auto n = as_u64(src.value());
    if (!n) {
        src.fail_converted(src.value(), "an unsigned 64 bit or less integer");
        return false;
    }
    out = *n;
    return true;
}

bool convert_u32(ConfigSource& src, std::uint32_t& out) {
    std::uint64_t n = 0;
    if (!convert_u64(src, n)) return false;
    // The range is checked after the conversion, so the string "4294967296" is reported as an
    // integer, by its converted number.
    if (n > std::numeric_limits<std::uint32_t>::max()) {
        src.fail_data("invalid type: 64-bit unsigned integer `" + std::to_string(n) +
                      "`, expected an unsigned 32 bit integer");
        return false;
    }
    out = static_cast<std::uint32_t>(n);
    return true;
}

bool convert_text(ConfigSource& src, std::string& out) {
    const Value& v = src.value();
    switch (v.kind()) {
        case Kind::String:
        case Kind::Bool:
        case Kind::Int:
        case Kind::UInt:
        case Kind::Float: out = scalar_text(v); return true;
        default: src.fail_converted(v, "a string"); return false;
    }
}

}  // namespace quelm_common::config
