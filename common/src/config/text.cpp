/*
 * Renders config values as text, both for settings that are read as strings and for the "found"
 * half of type errors. Numbers share one path, so a value looks the same in a message as when it
 * is converted; kinds that have no scalar text are described through serde's Found.
 */
#include "quelm/common/config/text.hpp"

#include <charconv>
#include <cmath>
#include "quelm/common/serde/error.hpp"

namespace quelm_common::config {

// Borrows the quoting of Found and cuts its leading word off by length, so the prefix here must
// stay equal to what Found writes before a string.
std::string quote_text(std::string_view text) {
    constexpr std::string_view kPrefix = "string ";
    return quelm_common::serde::Found::of_string(text).render().substr(kPrefix.size());
}

// Writes the shortest digits that read back as the same double, without an exponent. The
// scientific form is split into digits and exponent, then the point is placed anew: 1234.5 gives
// "1.2345e+03", digits "12345" and point 4, hence "1234.5"; 0.001 gives digits "1" and point -2,
// hence "0.001".
std::string float_text(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    // sci: [-]d[.ddd]e(+|-)XX
    std::string out;
    std::size_t pos = 0;
    if (sci[0] == '-') {
        out = "-";
        pos = 1;
    }
    auto e = sci.find('e');
    std::string digits;
    for (std::size_t i = pos; i < e; ++i) {
        if (sci[i] != '.') digits.push_back(sci[i]);
    }
    int exponent = std::stoi(sci.substr(e + 1));
    // value = 0.digits * 10^(exponent + 1)
    int point = exponent + 1;  // digits before the decimal point
    // Zero has no leading digit to place a point by; the sign is kept, so -0.0 becomes "-0".
    if (digits == "0") return out + "0";
    if (point <= 0) {
        out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
    } else {
        out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

std::string scalar_text(const Value& value) {
    switch (value.kind()) {
        case Value::Kind::Bool: return value.as_bool() ? "true" : "false";
        case Value::Kind::Int: return std::to_string(value.as_int());
        case Value::Kind::UInt: return std::to_string(value.as_uint());
        case Value::Kind::Float: return float_text(value.as_float());
        case Value::Kind::String: return value.as_string();
        // Null, lists and tables have no scalar text; convert_text refuses them before it calls
        // this.
        default: return {};
    }
}

std::string describe_converted(const Value& value) {
    using quelm_common::serde::Found;
    switch (value.kind()) {
        case Value::Kind::Int: return "64-bit integer `" + scalar_text(value) + "`";
        case Value::Kind::UInt: return "64-bit unsigned integer `" + scalar_text(value) + "`";
        case Value::Kind::Float: return "floating point `" + float_text(value.as_float()) + "`";
        case Value::Kind::Null: return Found::unit_value().render();
        case Value::Kind::Bool: return Found::of_bool(value.as_bool()).render();
        case Value::Kind::String: return Found::of_string(value.as_string()).render();
        case Value::Kind::List: return Found::sequence().render();
        case Value::Kind::Table: return Found::map().render();
    }
    return {};
}

}  // namespace quelm_common::config
