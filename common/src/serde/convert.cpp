/*
 * Turns texts into switches and unsigned numbers, and shapes floats and type expectations for
 * display.
 */
#include "quelm/common/serde/convert.hpp"

#include <cctype>
#include <charconv>

namespace quelm_common::serde::convert {

// Case is ignored, and -1 marks a word that is neither on nor off, the empty text included.
int switch_word(std::string_view text) {
  std::string lower;
  for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "true" || lower == "yes" || lower == "on" || lower == "1") return 1;
  if (lower == "false" || lower == "no" || lower == "off" || lower == "0") return 0;
  return -1;
}

// One leading plus is allowed, so "+7" reads as 7 while "+", "-1" and "18446744073709551616" fail,
// the last through the range check of from_chars.
bool decimal_u64(std::string_view text, std::uint64_t& out) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  auto res = std::from_chars(text.data(), text.data() + text.size(), out);
  return res.ec == std::errc() && res.ptr == text.data() + text.size();
}

std::string float_text(double v) {
  std::string s = format_double_display(v);
  if (s.size() > 2 && s.compare(s.size() - 2, 2, ".0") == 0) s.resize(s.size() - 2);
  return s;
}

// Maps a reader's expectation to message wording and sets max to the largest value of that width.
// Other expectations give an empty view and leave max untouched.
std::string_view unsigned_expectation(std::string_view reader_expectation, std::uint64_t& max) {
  if (reader_expectation == "u64" || reader_expectation == "a nonzero u64") {
    max = UINT64_MAX;
    return "an unsigned 64 bit or less integer";
  }
  if (reader_expectation == "u32") {
    max = UINT32_MAX;
    return "an unsigned 32 bit integer";
  }
  if (reader_expectation == "u16") {
    max = UINT16_MAX;
    return "an unsigned 16 bit integer";
  }
  if (reader_expectation == "u8") {
    max = UINT8_MAX;
    return "an unsigned 8 bit integer";
  }
  return {};
}

}  // namespace quelm_common::serde::convert
