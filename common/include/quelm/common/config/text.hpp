// How configuration errors quote the values they name.
#pragma once

#include <string>
#include <string_view>

#include "quelm/common/config/value.hpp"

namespace quelm_common::config {

// A text in double quotes with quotes, backslashes and control characters escaped
// ("a\"b\n" → "\"a\\\"b\\n\"").
std::string quote_text(std::string_view text);

// The shortest decimal form that reads back as the same number, never in exponent form:
// 3 → "3", 2.5 → "2.5", 1e-7 → "0.0000001", infinity → "inf".
std::string float_text(double value);

// The value as text when a text is expected: numbers and booleans in their written form.
std::string scalar_text(const Value& value);

// Describes a value the scalar conversions cannot use: "64-bit integer `-1`",
// "64-bit unsigned integer `5`", "floating point `2.5`", …
std::string describe_converted(const Value& value);

}  // namespace quelm_common::config
