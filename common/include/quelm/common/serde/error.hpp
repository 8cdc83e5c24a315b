// Failures of the data readers, and the texts they are built from.
//
// A reading failure is a value: its class (syntax or data), the member path of the
// failing value ("disks[0].size", empty for the value as a whole), the reader's message,
// and, when reading text, the line and column at which the reader stopped. Every text of
// the readers is made by the functions below, so they can be grepped and tested in one place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quelm_common::serde {

// Syntax failures are malformed input (answered 400 by the HTTP layer); data failures
// are well-formed input that does not fit the record (answered 422).
enum class ErrorClass { syntax, data };

// Line counted from 1; column = bytes consumed on that line when the reader stopped.
struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

struct Error {
  ErrorClass kind = ErrorClass::data;
  std::string path;                  // "disks[0].size"; empty at the level of the whole value
  std::string message;               // "missing field `name`"
  std::optional<Position> position;  // set when reading text

  bool is_syntax() const { return kind == ErrorClass::syntax; }
  bool is_data() const { return kind == ErrorClass::data; }
  // The message with " at line L column C" when a position is known.
  std::string located_message() const;
  // "path: message at line L column C"; no path and no ": " at the top level.
  std::string text() const;
};

// What the reader found where it wanted something else, rendered for messages.
// Text sources render null as "null"; parsed value trees as "unit value".
struct Found {
  enum class Kind { null, unit, boolean, unsigned_integer, signed_integer, floating, string, sequence, map,
                    unit_variant };
  Kind kind = Kind::null;
  bool boolean = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string_view text;

  static Found of(Kind k) {
    Found x;
    x.kind = k;
    return x;
  }
  static Found null_value() { return of(Kind::null); }
  static Found unit_value() { return of(Kind::unit); }
  static Found of_bool(bool b) { Found x = of(Kind::boolean); x.boolean = b; return x; }
  static Found of_u64(std::uint64_t v) { Found x = of(Kind::unsigned_integer); x.u = v; return x; }
  static Found of_i64(std::int64_t v) { Found x = of(Kind::signed_integer); x.i = v; return x; }
  static Found of_f64(double v) { Found x = of(Kind::floating); x.f = v; return x; }
  static Found of_string(std::string_view s) { Found x = of(Kind::string); x.text = s; return x; }
  static Found sequence() { return of(Kind::sequence); }
  static Found map() { return of(Kind::map); }
  static Found unit_variant() { return of(Kind::unit_variant); }

  std::string render() const;
};

// A text in double quotes with `"`, `\` and control characters escaped, the way messages
// quote texts they found.
void append_quoted(std::string& out, std::string_view s);
std::string quoted(std::string_view s);

namespace msg {

std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
std::string invalid_type(const Found& found, std::string_view expected);
std::string invalid_value(const Found& found, std::string_view expected);
std::string invalid_length(std::size_t count, std::string_view expected);
std::string unknown_variant(std::string_view name, std::span<const std::string_view> accepted);
std::string unknown_field(std::string_view name, std::span<const std::string_view> accepted);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"; "there are no fields"/"no variants" style
// texts are not needed: an empty list renders as nothing.
std::string name_list(std::span<const std::string_view> names);

// Syntax texts of the JSON reader.
inline constexpr std::string_view eof_value = "EOF while parsing a value";
inline constexpr std::string_view eof_list = "EOF while parsing a list";
inline constexpr std::string_view eof_object = "EOF while parsing an object";
inline constexpr std::string_view eof_string = "EOF while parsing a string";
inline constexpr std::string_view expected_colon = "expected `:`";
inline constexpr std::string_view expected_list_comma_or_end = "expected `,` or `]`";
inline constexpr std::string_view expected_object_comma_or_end = "expected `,` or `}`";
inline constexpr std::string_view expected_ident = "expected ident";
inline constexpr std::string_view expected_value = "expected value";
inline constexpr std::string_view invalid_escape = "invalid escape";
inline constexpr std::string_view invalid_number = "invalid number";
inline constexpr std::string_view number_out_of_range = "number out of range";
inline constexpr std::string_view invalid_unicode = "invalid unicode code point";
inline constexpr std::string_view control_character = "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view key_must_be_string = "key must be a string";
inline constexpr std::string_view lone_surrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view unexpected_end_of_hex = "unexpected end of hex escape";
inline constexpr std::string_view trailing_comma = "trailing comma";
inline constexpr std::string_view trailing_characters = "trailing characters";
inline constexpr std::string_view recursion_limit = "recursion limit exceeded";

// A text that holds a NUL byte where texts must not (request bodies, query strings).
inline constexpr std::string_view nul_byte = "value contains a NUL byte";

// Expectations used by more than one reader.
inline constexpr std::string_view a_string = "a string";
inline constexpr std::string_view a_boolean = "a boolean";
inline constexpr std::string_view a_sequence = "a sequence";
inline constexpr std::string_view a_map = "a map";
inline constexpr std::string_view unit = "unit";
inline constexpr std::string_view variant_identifier = "variant identifier";
inline constexpr std::string_view string_or_map = "string or map";
inline constexpr std::string_view map_with_single_key = "map with a single key";
inline constexpr std::string_view fewer_elements_in_array = "fewer elements in array";
inline constexpr std::string_view newtype_variant = "newtype variant";

}  // namespace msg

// Floating-point renderings. `display` is the form inside messages: shortest digits that
// read back to the same value, never an exponent, integral values keep ".0" (2.0, -0.0,
// 100000000000000000000.0). `json` is the form written into JSON output: shortest digits,
// plain notation from 1e-5 up to 1e16 (2.0, 0.001234, 1000000000000000.0), an exponent
// outside (1e16, 1.5e-7). Non-finite values have no JSON form; the writer writes null.
std::string format_double_display(double v);
void append_double_json(std::string& out, double v);

}  // namespace quelm_common::serde
