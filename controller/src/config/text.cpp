/*
 * Renders configuration values as text, either bare or as descriptions for error messages.
 * scalar_text gives the bare form and relies on float_text for numbers with a fraction. describe
 * and describe_converted word numbers differently and share describe_common for the other kinds,
 * whose strings pass through quoted.
 */
#include "config/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace quelm_controller::config {

std::string quoted(std::string_view text) {
    std::string out = "\"";
    // The unsigned type matters: with a signed char, UTF-8 bytes from 80 up would be negative and
    // fall under the control-character test. As it is, they are copied unchanged.
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out += '"';
    return out;
}

std::string float_text(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buf[64];
    // Without a precision, to_chars gives the shortest digits that read back as the same double.
    // The rest of the function only moves the decimal point, so no exponent appears in the result.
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
    if (digits == "0") return out + "0";
    // 0.00125 arrives as 1.25e-03: digits 125, point -2, so two zeros go in front.
    if (point <= 0) {
        // The cast is applied after negation, as point is zero or negative here.
        out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        // 1500 arrives as 1.5e+03: digits 15, point 4, so two zeros are added and no decimal point
        // is written.
        out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
    } else {
        // 12.5 arrives as 1.25e+01: digits 125, point 2, split after "12".
        out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

// Strings come back without quotes or escapes. Null, lists and tables have no scalar form and give
// an empty text.
std::string scalar_text(const Value& value) {
    switch (value.kind()) {
        case Value::Kind::Bool: return value.as_bool() ? "true" : "false";
        case Value::Kind::Int: return std::to_string(value.as_int());
        case Value::Kind::UInt: return std::to_string(value.as_uint());
        case Value::Kind::Float: return float_text(value.as_float());
        case Value::Kind::String: return value.as_string();
        default: return {};
    }
}

namespace {

std::string describe_common(const Value& value) {
    switch (value.kind()) {
        case Value::Kind::Null: return "unit value";
        case Value::Kind::Bool: return std::string("boolean `") + (value.as_bool() ? "true" : "false") + "`";
        case Value::Kind::String: return "string " + quoted(value.as_string());
        case Value::Kind::List: return "sequence";
        case Value::Kind::Table: return "map";
        // Numbers are worded by the two callers before they get here, so they yield nothing.
        default: return {};
    }
}

}  // namespace

std::string describe(const Value& value) {
    switch (value.kind()) {
        case Value::Kind::Int:
        case Value::Kind::UInt: return "integer `" + scalar_text(value) + "`";
        case Value::Kind::Float: {
            std::string t = float_text(value.as_float());
            // Keeps a whole float distinct from an integer: 3.0 is shown as 3.0, not 3. The finite
            // test prevents texts such as inf.0.
            if (std::isfinite(value.as_float()) && t.find('.') == std::string::npos) t += ".0";
            return "floating point `" + t + "`";
        }
        default: return describe_common(value);
    }
}

// Names the integer width and signedness, and leaves a whole float without ".0", so 3.0 is shown
// as 3.
std::string describe_converted(const Value& value) {
    switch (value.kind()) {
        case Value::Kind::Int: return "64-bit integer `" + scalar_text(value) + "`";
        case Value::Kind::UInt: return "64-bit unsigned integer `" + scalar_text(value) + "`";
        case Value::Kind::Float: return "floating point `" + float_text(value.as_float()) + "`";
        default: return describe_common(value);
    }
}

}  // namespace quelm_controller::config
