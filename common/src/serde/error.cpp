/*
 * Produces the wording, path and position of read errors, and the text forms of doubles. Readers
 * keep a Source's path up to date while they descend; the first failure stores the rendered path
 * and position in an Error, whose text() later joins them. Found describes the value that was met,
 * and the msg helpers put it beside what was expected. Both double formatters share one digit
 * extraction and differ in how they treat large, tiny and non-finite values.
 */
#include "quelm/common/serde/error.hpp"

#include "quelm/common/serde/source.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace quelm_common::serde {

std::string Error::located_message() const {
  if (!position) return message;
  return fmt::format("{} at line {} column {}", message, position->line, position->column);
}

std::string Error::text() const {
  if (path.empty()) return located_message();
  return path + ": " + located_message();
}

// Quoted the way the messages quote found texts: double quotes, with `"`, `\` and
// control characters escaped.
void append_quoted(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

std::string quoted(std::string_view s) {
  std::string out;
  append_quoted(out, s);
  return out;
}

namespace {


// Shortest round-trip digits of a finite, non-zero |v| and the decimal exponent of the
// first digit: v = 0.d1d2d3... * 10^(exp10), i.e. d1 stands for 10^(exp10 - 1).
void shortest_digits(double v, std::string& digits, int& exp10) {
  char buf[64];
  // For 1500 this writes "1.5e+03", which ends up as digits "15" and exp10 4.
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  auto e = s.find('e');
  std::string_view mant = s.substr(0, e);
  int exponent = std::atoi(std::string(s.substr(e + 1)).c_str());
  digits.clear();
  for (char c : mant)
    if (c != '.') digits += c;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  exp10 = exponent + 1;
}

}  // namespace

// Writes plain decimal notation at every finite magnitude, so 1e20 comes out as a 1 with twenty
// zeros and ".0".
std::string format_double_display(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  std::string out;
  if (std::signbit(v)) out += '-';
  if (v == 0) return out + "0.0";
  std::string digits;
  int exp10 = 0;
  shortest_digits(v, digits, exp10);
  int n = static_cast<int>(digits.size());
  // 0.00015 has digits "15" and exp10 -3, so three zeros go between the point and the digits.
  if (exp10 <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp10), '0');
    out += digits;
  } else if (exp10 >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(exp10 - n), '0');
    out += ".0";
  } else {
    // 12.5 has digits "125" and exp10 2, which puts the point after the second digit.
    out.append(digits, 0, static_cast<std::size_t>(exp10));
    out += '.';
    out.append(digits, static_cast<std::size_t>(exp10));
  }
  return out;
}

// JSON has no NaN or infinity, so those become null. Unlike the display form, magnitudes from 1e16
// up and non-zero ones below 1e-5 use an exponent.
void append_double_json(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  if (std::signbit(v)) out += '-';
  if (v == 0) {
    out += "0.0";
    return;
  }
  std::string digits;
  int kk = 0;  // 10^(kk-1) <= |v| < 10^kk
  shortest_digits(v, digits, kk);
  int length = static_cast<int>(digits.size());
  int k = kk - length;
  // k is how many zeros the digits need to reach the units place: 1500 has kk 4, length 2 and k 2.
  // With the limit of 16, 1e15 is still written in full, while 1e16 has kk 17 and takes the
  // exponent form.
  if (0 <= k && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out += '.';
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    // 1e-5 has kk -4 and becomes 0.00001; 1e-6 has kk -5 and falls through to the exponent form.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    // The mantissa has one digit before the point, hence kk - 1: 1.5e20 has kk 21.
    out += std::to_string(kk - 1);
  }
}

std::string Found::render() const {
  switch (kind) {
    case Kind::null: return "null";
    case Kind::unit: return "unit value";
    case Kind::boolean: return boolean ? "boolean `true`" : "boolean `false`";
    case Kind::unsigned_integer: return fmt::format("integer `{}`", u);
    case Kind::signed_integer: return fmt::format("integer `{}`", i);
    case Kind::floating: return "floating point `" + format_double_display(f) + "`";
    case Kind::string: {
      std::string out = "string ";
      append_quoted(out, text);
      return out;
    }
    case Kind::sequence: return "sequence";
    case Kind::map: return "map";
    case Kind::unit_variant: return "unit variant";
  }
  return {};
}

namespace msg {

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }
std::string duplicate_field(std::string_view name) { return fmt::format("duplicate field `{}`", name); }
std::string invalid_type(const Found& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found.render(), expected);
}
std::string invalid_value(const Found& found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found.render(), expected);
}
std::string invalid_length(std::size_t count, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", count, expected);
}

// Two names are joined by "or", and three or more follow "one of". No names give an empty string,
// which is why the unknown_ helpers handle that case themselves.
std::string name_list(std::span<const std::string_view> names) {
  std::string out;
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  if (names.empty()) return out;
  out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> accepted) {
  if (accepted.empty()) return fmt::format("unknown variant `{}`, there are no variants", name);
  return fmt::format("unknown variant `{}`, expected {}", name, name_list(accepted));
}
std::string unknown_field(std::string_view name, std::span<const std::string_view> accepted) {
  if (accepted.empty()) return fmt::format("unknown field `{}`, there are no fields", name);
  return fmt::format("unknown field `{}`, expected {}", name, name_list(accepted));
}

}  // namespace msg

// ---- Source: path and failures shared by every kind of input

void Source::push_member(std::string_view name) {
  // Slots at or past depth_ are leftovers kept for reuse, so a new segment overwrites one and the
  // vector grows only when none is left.
  if (depth_ == path_.size()) path_.emplace_back();
  Segment& s = path_[depth_++];
  s.is_index = false;
  s.name.assign(name);
}

void Source::push_index(std::size_t index) {
  if (depth_ == path_.size()) path_.emplace_back();
  Segment& s = path_[depth_++];
  s.is_index = true;
  s.index = index;
}

// A member gets a dot unless it comes first and an index gets none, as in disks[2].name.
std::string Source::render_path() const {
  std::string out;
  for (std::size_t i = 0; i < depth_; ++i) {
    const Segment& s = path_[i];
    if (s.is_index) {
      out += fmt::format("[{}]", s.index);
    } else {
      if (!out.empty()) out += '.';
      out += s.name;
    }
  }
  return out;
}

void Source::fail(ErrorClass kind, std::string message, bool peeked, std::optional<Form> closing) {
  // The first failure wins; later ones must not replace its message, path or position.
  if (failed_) return;
  failed_ = true;
  error_.kind = kind;
  error_.message = std::move(message);
  error_.path = render_path();
  error_.position = failure_position(peeked, closing);
}

// Passing the form lets the position take in the record's closing bracket when that comes next.
void Source::fail_record(std::string message, Form form) { fail(ErrorClass::data, std::move(message), false, form); }

}  // namespace quelm_common::serde
