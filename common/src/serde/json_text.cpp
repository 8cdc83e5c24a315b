/*
 * Reads JSON text on demand through a cursor that runs from p_ to end_, building a tree just for
 * read_any. Scalar readers skip whitespace, check the first byte and hand the rest to a scanner.
 * Containers are walked by begin_container, then next_key with begin_member_value or next_element
 * before each value, and at last end_container, while first_ and level_ track the open ones. A
 * failed step records its error through the Source base and returns false or an error step, after
 * which the caller must stop, as the cursor is not put back.
 */
#include "quelm/common/serde/json_text.hpp"

#include "quelm/common/utf8.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cstring>

namespace quelm_common::serde {

namespace {

inline bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Expects a code point up to 0x10FFFF that is no surrogate, as scan_string ensures. 0x20AC falls
// in the three-byte range and becomes E2 82 AC.
void append_utf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Bytes that end a plain run inside a string: quote, backslash, control characters.
struct StopTable {
  bool stop[256] = {};
  constexpr StopTable() {
    for (int i = 0; i < 0x20; ++i) stop[i] = true;
    stop[static_cast<unsigned char>('"')] = true;
    stop[static_cast<unsigned char>('\\')] = true;
  }
};
constexpr StopTable kStop;

inline const char* find_stop(const char* p, const char* end) {
  while (p != end && !kStop.stop[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

}  // namespace

bool valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p != end) {
    if (end - p >= 8) {
      std::uint64_t chunk;
      // memcpy loads eight bytes at any alignment. A clear top bit in each of them means plain
      // ASCII, so the block needs no decoding.
      std::memcpy(&chunk, p, 8);
      if ((chunk & 0x8080808080808080ULL) == 0) {
        p += 8;
        continue;
      }
    }
    const auto sequence = utf8::decode(p, end);
    if (sequence.length == 0) return false;
    p += sequence.length;
  }
  return true;
}

// begin_, p_ and end_ point into the caller's text, which must outlive this reader and the
// unescaped views it hands out.
TextSource::TextSource(std::string_view text, ReadOptions options)
    : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), options_(options) {}

std::optional<Position> TextSource::failure_position(bool peeked, std::optional<Form> closing) {
  if (closing) {
    // For a failed record the cursor may step over the closing bracket, so that the position lands
    // behind it. If something else comes next, the position stays where the whitespace ended.
    skip_ws();
    char closer = *closing == Form::object ? '}' : ']';
    if (p_ != end_ && *p_ == closer) ++p_;
  }
  std::size_t offset = static_cast<std::size_t>(p_ - begin_);
  // peeked means the offending byte is still under the cursor and has to be counted: in {"a" 1}
  // the missing colon is noticed at offset 5 and reported as column 6. At the end of input there
  // is no such byte.
  if (peeked && p_ != end_) ++offset;
  Position pos;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (begin_[i] == '\n') {
      ++pos.line;
      line_start = i + 1;
    }
  }
  pos.column = offset - line_start;
  return pos;
}

bool TextSource::skip_ws() {
  while (p_ != end_ && is_ws(*p_)) ++p_;
  return p_ != end_;
}

void TextSource::syntax(std::string_view message, bool peeked) {
  fail(ErrorClass::syntax, std::string(message), peeked);
}

bool TextSource::finish() {
  if (failed()) return false;
  if (skip_ws()) {
    syntax(msg::trailing_characters, true);
    return false;
  }
  return true;
}

// The caller has consumed the first letter. A mismatching byte is consumed before the error, so
// the position includes it without peeked.
bool TextSource::literal_rest(std::string_view rest) {
  for (char c : rest) {
    if (p_ == end_) {
      syntax(msg::eof_value, false);
      return false;
    }
    if (*p_++ != c) {
      syntax(msg::expected_ident, false);
      return false;
    }
  }
  return true;
}

// Needs the cursor on a minus sign or a digit. Plain integers become u64 or i64; a fraction, an
// exponent, or an integer out of range for both becomes f64.
bool TextSource::scan_number(Number& out) {
  const char* start = p_;
  bool negative = false;
  if (*p_ == '-') {
    negative = true;
    ++p_;
  }
  if (p_ == end_) {
    syntax(msg::invalid_number, false);
    return false;
  }
  std::uint64_t acc = 0;
  bool overflow = false;
  bool is_float = false;
  char c = *p_;
  if (c == '0') {
    ++p_;
    if (p_ != end_ && is_digit(*p_)) {
      syntax(msg::invalid_number, true);
      return false;
    }
  } else if (c >= '1' && c <= '9') {
    while (p_ != end_ && is_digit(*p_)) {
      unsigned d = static_cast<unsigned>(*p_ - '0');
      // Tested before the multiplication, which would wrap: with acc 1844674407370955161, digit 5
      // still fits and digit 6 does not. Overflow is no error yet; the scan goes on and the token
      // is read as a double.
      if (acc > (UINT64_MAX - d) / 10) overflow = true;
      acc = acc * 10 + d;
      ++p_;
    }
  } else {
    ++p_;
    syntax(msg::invalid_number, false);
    return false;
  }
  if (p_ != end_ && *p_ == '.') {
    ++p_;
    is_float = true;
    if (p_ == end_) {
      syntax(msg::eof_value, true);
      return false;
    }
    if (!is_digit(*p_)) {
      syntax(msg::invalid_number, true);
      return false;
    }
    while (p_ != end_ && is_digit(*p_)) ++p_;
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    is_float = true;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_) {
      syntax(msg::eof_value, false);
      return false;
    }
    if (!is_digit(*p_)) {
      ++p_;
      syntax(msg::invalid_number, false);
      return false;
    }
    while (p_ != end_ && is_digit(*p_)) ++p_;
  }
  if (!is_float && !overflow) {
    if (!negative) {
      out.type = Number::Type::u64;
      out.u = acc;
      return true;
    }
    // -0 is kept out so that it becomes the double -0.0, since an integer has no signed zero.
    if (acc != 0 && acc <= (std::uint64_t{1} << 63)) {
      out.type = Number::Type::i64;
      out.i = acc == (std::uint64_t{1} << 63) ? INT64_MIN : -static_cast<std::int64_t>(acc);
      return true;
    }
  }
  out.type = Number::Type::f64;
  double v = 0;
  auto res = std::from_chars(start, p_, v);
  if (res.ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; overflow is refused. Decide by the decimal magnitude.
    std::string_view tok(start, static_cast<std::size_t>(p_ - start));
    // magnitude estimates the decimal exponent: digits before the point count up, zeros right
    // after a leading "0." count down, and the written exponent is added. 1e400 gives 1 + 400 =
    // 401 and is refused; 1e-400 gives 1 - 400 = -399 and reads as zero.
    std::size_t i = negative ? 1 : 0;
    long magnitude = 0;
    if (tok[i] != '0') {
      while (i < tok.size() && is_digit(tok[i])) ++magnitude, ++i;
    } else {
      ++i;
      if (i < tok.size() && tok[i] == '.') {
        ++i;
        while (i < tok.size() && tok[i] == '0') --magnitude, ++i;
      }
    }
    auto e = tok.find_first_of("eE");
    if (e != std::string_view::npos) {
      long ev = 0;
      // from_chars accepts a minus but no plus, so the plus is stepped over.
      auto er = std::from_chars(tok.data() + e + 1 + (tok[e + 1] == '+' ? 1 : 0), tok.data() + tok.size(), ev);
      // An exponent that does not fit a long is replaced by a bound of the same sign, and the
      // clamp below keeps the sum from overflowing.
      if (er.ec == std::errc::result_out_of_range) ev = tok[e + 1] == '-' ? -100000 : 100000;
      if (ev > 100000 || ev < -100000) ev = ev > 0 ? 100000 : -100000;
      magnitude += ev;
    }
    if (magnitude > 0) {
      fail(ErrorClass::syntax, std::string(msg::number_out_of_range), false);
      return false;
    }
    v = negative ? -0.0 : 0.0;
  }
  out.f = v;
  return true;
}

bool TextSource::hex4(unsigned& out) {
  if (end_ - p_ < 4) {
    p_ = end_;
    syntax(msg::eof_string, false);
    return false;
  }
  unsigned v = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    int h = hex_value(p_[k]);
    if (h < 0) ok = false;
    v = (v << 4) | static_cast<unsigned>(h < 0 ? 0 : h);
  }
  p_ += 4;
  if (!ok) {
    syntax(msg::invalid_escape, false);
    return false;
  }
  out = v;
  return true;
}

// Starts after the opening quote and stops after the closing one. A string without escapes comes
// back as a view of the input; one with escapes is built in scratch_, and its view lasts until a
// later escaped string overwrites it.
bool TextSource::scan_string(std::string_view& out) {
  const char* seg = p_;
  bool copied = false;
  for (;;) {
    p_ = find_stop(p_, end_);
    if (p_ == end_) {
      syntax(msg::eof_string, false);
      return false;
    }
    char c = *p_;
    if (c == '"') {
      std::string_view result;
      if (!copied) {
        result = std::string_view(seg, static_cast<std::size_t>(p_ - seg));
      } else {
        scratch_.append(seg, p_);
        result = scratch_;
      }
      ++p_;
      // Raw bytes from 0x80 up pass the scan unchecked, so the whole string is validated once
      // here, at its end.
      if (!valid_utf8(result)) {
        syntax(msg::invalid_unicode, false);
        return false;
      }
      out = result;
      return true;
    }
    if (c != '\\') {
      ++p_;
      syntax(msg::control_character, false);
      return false;
    }
    if (!copied) {
      scratch_.assign(seg, p_);
      copied = true;
    } else {
      scratch_.append(seg, p_);
    }
    ++p_;
    if (p_ == end_) {
      syntax(msg::eof_string, false);
      return false;
    }
    char e = *p_++;
    switch (e) {
      case '"': scratch_ += '"'; break;
      case '\\': scratch_ += '\\'; break;
      case '/': scratch_ += '/'; break;
      case 'b': scratch_ += '\b'; break;
      case 'f': scratch_ += '\f'; break;
      case 'n': scratch_ += '\n'; break;
      case 'r': scratch_ += '\r'; break;
      case 't': scratch_ += '\t'; break;
      case 'u': {
        unsigned n = 0;
        if (!hex4(n)) return false;
        if (n >= 0xDC00 && n <= 0xDFFF) {
          syntax(msg::lone_surrogate, false);
          return false;
        }
        if (n >= 0xD800 && n <= 0xDBFF) {
          for (char want : {'\\', 'u'}) {
            if (p_ == end_) {
              syntax(msg::eof_string, false);
              return false;
            }
            if (*p_ != want) {
              ++p_;
              syntax(msg::unexpected_end_of_hex, false);
              return false;
            }
            ++p_;
          }
          unsigned n2 = 0;
          if (!hex4(n2)) return false;
          if (n2 < 0xDC00 || n2 > 0xDFFF) {
            syntax(msg::lone_surrogate, false);
            return false;
          }
          // Each half carries ten bits above the base 0x10000: D83D and DE00 give (0x3D << 10 |
          // 0x200) + 0x10000 = 0x1F600.
          n = (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
        }
        append_utf8(scratch_, n);
        break;
      }
      default: syntax(msg::invalid_escape, false); return false;
    }
    seg = p_;
  }
}

// Walks to the closing quote without keeping the text. The form of escapes is checked, but
// surrogate pairs and UTF-8 are not, unlike in scan_string.
bool TextSource::skip_string() {
  for (;;) {
    p_ = find_stop(p_, end_);
    if (p_ == end_) {
      syntax(msg::eof_string, false);
      return false;
    }
    char c = *p_;
    if (c == '"') {
      ++p_;
      return true;
    }
    if (c != '\\') {
      ++p_;
      syntax(msg::control_character, false);
      return false;
    }
    ++p_;
    if (p_ == end_) {
      syntax(msg::eof_string, false);
      return false;
    }
    char e = *p_++;
    switch (e) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
      case 'u': {
        unsigned n = 0;
        if (!hex4(n)) return false;
        break;
      }
      default: syntax(msg::invalid_escape, false); return false;
    }
  }
}

// Returns false on all paths, so readers can return its result directly. The cursor must be on a
// byte. Scalars are scanned in full first, so a malformed one reports its syntax error instead and
// a good one is named in the message; containers are judged by their opening bracket alone.
bool TextSource::invalid_type(std::string_view expecting) {
  Found found;
  std::string_view text;
  Number number;
  switch (*p_) {
    case 'n':
      ++p_;
      if (!literal_rest("ull")) return false;
      found = Found::null_value();
      break;
    case 't':
      ++p_;
      if (!literal_rest("rue")) return false;
      found = Found::of_bool(true);
      break;
    case 'f':
      ++p_;
      if (!literal_rest("alse")) return false;
      found = Found::of_bool(false);
      break;
    case '"':
      ++p_;
      if (!scan_string(text)) return false;
      found = Found::of_string(text);
      break;
    case '[': found = Found::sequence(); break;
    case '{': found = Found::map(); break;
    default:
      if (*p_ == '-' || is_digit(*p_)) {
        if (!scan_number(number)) return false;
        found = number.found();
        break;
      }
      syntax(msg::expected_value, true);
      return false;
  }
  fail_data(msg::invalid_type(found, expecting));
  return false;
}

// End of input and a byte other than n count as a value and stay unread, leaving the next reader
// to accept or report them. Once an n is consumed, anything but null is an error.
Source::Peek TextSource::take_null() {
  if (!skip_ws() || *p_ != 'n') return Peek::value;
  ++p_;
  return literal_rest("ull") ? Peek::null : Peek::error;
}

bool TextSource::read_string(std::string& out, std::string_view expecting) {
  if (!skip_ws()) {
    syntax(msg::eof_value, true);
    return false;
  }
  if (*p_ != '"') return invalid_type(expecting);
  ++p_;
  std::string_view s;
  if (!scan_string(s)) return false;
  if (options_.refuse_nul_in_texts && s.find('\0') != std::string_view::npos) {
    fail_data(std::string(msg::nul_byte));
    return false;
  }
  out.assign(s);
  return true;
}

bool TextSource::read_bool(bool& out, std::string_view expecting) {
  if (!skip_ws()) {
    syntax(msg::eof_value, true);
    return false;
  }
  if (*p_ == 't') {
    ++p_;
    out = true;
    return literal_rest("rue");
  }
  if (*p_ == 'f') {
    ++p_;
    out = false;
    return literal_rest("alse");
  }
  return invalid_type(expecting);
}

bool TextSource::read_number(Number& out, std::string_view expecting) {
  if (!skip_ws()) {
    syntax(msg::eof_value, true);
    return false;
  }
  if (*p_ == '-' || is_digit(*p_)) return scan_number(out);
  return invalid_type(expecting);
}

bool TextSource::read_unit(std::string_view expecting) {
  if (!skip_ws()) {
    syntax(msg::eof_value, true);
    return false;
  }
  if (*p_ == 'n') {
    ++p_;
    return literal_rest("ull");
  }
  return invalid_type(expecting);
}

bool TextSource::enter(const char* /*opener*/) {
  // level_ goes up once either way: inside this test when a limit is set, and below it when
  // max_depth is 0, which means no limit.
  if (options_.max_depth != 0 && ++level_ > options_.max_depth) {
    syntax(msg::recursion_limit, true);
    return false;
  }
  if (options_.max_depth == 0) ++level_;
  ++p_;
  return true;
}

bool TextSource::begin_container(Form& form, std::string_view expecting, unsigned accept) {
  if (!skip_ws()) {
    syntax(msg::eof_value, true);
    return false;
  }
  char c = *p_;
  if (c == '{' && (accept & accept_object)) {
    form = Form::object;
  } else if (c == '[' && (accept & accept_array)) {
    form = Form::array;
  } else {
    return invalid_type(expecting);
  }
  if (!enter(p_)) return false;
  // The flag marks that no item has been read yet, so next_key and next_element know whether a
  // comma is due.
  first_.push_back(1);
  return true;
}

Source::Step TextSource::next_key(std::string_view& key) {
  if (!skip_ws()) {
    syntax(msg::eof_object, true);
    return Step::error;
  }
  char c = *p_;
  // The closing brace is left for end_container, which also drops the flag and the level.
  if (c == '}') return Step::end;
  if (first_.back()) {
    first_.back() = 0;
  } else if (c == ',') {
    ++p_;
    if (!skip_ws()) {
      syntax(msg::eof_value, true);
      return Step::error;
    }
    c = *p_;
  } else {
    syntax(msg::expected_object_comma_or_end, true);
    return Step::error;
  }
  if (c == '"') {
    ++p_;
    std::string_view k;
    if (!scan_string(k)) return Step::error;
    // An escaped key lives in scratch_, which an escaped string in the member's value would
    // overwrite, so it moves to key_. The view then holds until another escaped key is read,
    // nested objects included.
    if (k.data() == scratch_.data()) {
      key_.assign(k);
      key = key_;
    } else {
      key = k;
    }
    return Step::item;
  }
  syntax(c == '}' ? msg::trailing_comma : msg::key_must_be_string, true);
  return Step::error;
}

bool TextSource::expect(char c, std::string_view at_end, std::string_view otherwise, bool peeked) {
  if (!skip_ws()) {
    syntax(at_end, peeked);
    return false;
  }
  if (*p_ != c) {
    syntax(otherwise, peeked);
    return false;
  }
  ++p_;
  return true;
}

bool TextSource::begin_member_value() { return expect(':', msg::eof_object, msg::expected_colon, true); }

Source::Step TextSource::next_element() {
  if (!skip_ws()) {
    syntax(msg::eof_list, true);
    return Step::error;
  }
  char c = *p_;
  if (c == ']') return Step::end;
  if (first_.back()) {
    first_.back() = 0;
    return Step::item;
  }
  if (c != ',') {
    syntax(msg::expected_list_comma_or_end, true);
    return Step::error;
  }
  ++p_;
  if (!skip_ws()) {
    syntax(msg::eof_value, true);
    return Step::error;
  }
  if (*p_ == ']') {
    syntax(msg::trailing_comma, true);
    return Step::error;
  }
  return Step::item;
}

bool TextSource::end_container(Form form) {
  char closer = form == Form::object ? '}' : ']';
  if (!skip_ws()) {
    syntax(form == Form::object ? msg::eof_object : msg::eof_list, true);
    return false;
  }
  if (*p_ != closer) {
    syntax(*p_ == ',' ? msg::trailing_comma : msg::trailing_characters, true);
    return false;
  }
  ++p_;
  first_.pop_back();
  --level_;
  return true;
}

// Closes an array after the caller has taken the elements it wants. After a comma it looks one
// step further: [1,] is a trailing comma, while [1,2] with one element taken is trailing
// characters.
bool TextSource::end_record_array() {
  if (!skip_ws()) {
    syntax(msg::eof_list, true);
    return false;
  }
  if (*p_ == ']') {
    ++p_;
    first_.pop_back();
    --level_;
    return true;
  }
  if (*p_ == ',') {
    ++p_;
    if (skip_ws() && *p_ == ']') {
      syntax(msg::trailing_comma, true);
      return false;
    }
  }
  syntax(msg::trailing_characters, true);
  return false;
}

// A variant is either a bare string or an object whose key is the name. In the second case the
// cursor stops before the colon, and end_variant must close the object: no first_ entry was
// pushed, so end_container would remove one that belongs to an outer container.
bool TextSource::begin_variant(std::string& name, bool& has_content) {
  if (!skip_ws()) {
    syntax(msg::eof_value, true);
    return false;
  }
  if (*p_ == '"') {
    ++p_;
    std::string_view s;
    if (!scan_string(s)) return false;
    name.assign(s);
    has_content = false;
    return true;
  }
  if (*p_ != '{') {
    syntax(msg::expected_value, true);
    return false;
  }
  if (!enter(p_)) return false;
  if (!read_string(name, msg::variant_identifier)) return false;
  has_content = true;
  return true;
}

bool TextSource::end_variant() {
  if (!expect('}', msg::eof_object, msg::expected_value, false)) return false;
  --level_;
  return true;
}

// Checks and discards one value without recursion, so nesting uses frames_ rather than the call
// stack. enclosing is the innermost open container and frames_ holds those around it; level_ is
// not touched. For [1,{}], the { pushes [ to frames_, the } takes it back, and the ] finds frames_
// empty and ends the walk.
bool TextSource::skip_value() {
  frames_.clear();
  char enclosing = 0;
  for (;;) {
    if (!skip_ws()) {
      syntax(msg::eof_value, true);
      return false;
    }
    char frame = 0;
    switch (*p_) {
      case 'n': ++p_; if (!literal_rest("ull")) return false; break;
      case 't': ++p_; if (!literal_rest("rue")) return false; break;
      case 'f': ++p_; if (!literal_rest("alse")) return false; break;
      case '"': ++p_; if (!skip_string()) return false; break;
      case '[':
      case '{':
        if (enclosing) frames_.push_back(enclosing);
        enclosing = 0;
        frame = *p_++;
        break;
      default: {
        if (*p_ == '-' || is_digit(*p_)) {
          Number n;
          if (!scan_number(n)) return false;
          break;
        }
        syntax(msg::expected_value, true);
        return false;
      }
    }
    bool accept_comma;
    // A container just opened may close at once or start an item, but a comma needs a finished
    // value before it.
    if (frame) {
      accept_comma = false;
    } else if (enclosing) {
      accept_comma = true;
      frame = enclosing;
      enclosing = 0;
    } else if (!frames_.empty()) {
      accept_comma = true;
      frame = frames_.back();
      frames_.pop_back();
    } else {
      return true;
    }
    for (;;) {
      if (!skip_ws()) {
        syntax(frame == '[' ? msg::eof_list : msg::eof_object, true);
        return false;
      }
      char c = *p_;
      if (c == ',' && accept_comma) {
        ++p_;
        break;
      }
      if ((c == ']' && frame == '[') || (c == '}' && frame == '{')) {
        ++p_;
        // A closed container is itself a finished value, so the loop goes on with its parent,
        // where a comma or another closer may follow.
        if (frames_.empty()) return true;
        frame = frames_.back();
        frames_.pop_back();
        accept_comma = true;
        continue;
      }
      if (accept_comma) {
        syntax(frame == '[' ? msg::expected_list_comma_or_end : msg::expected_object_comma_or_end, true);
        return false;
      }
      break;
    }
    if (frame == '{') {
      if (!skip_ws()) {
        syntax(msg::eof_object, true);
        return false;
      }
      if (*p_ != '"') {
        syntax(msg::key_must_be_string, true);
        return false;
      }
      ++p_;
      if (!skip_string() || !expect(':', msg::eof_object, msg::expected_colon, true)) return false;
    }
    enclosing = frame;
  }
}

bool TextSource::any_scalar(nlohmann::json& out) {
  std::string_view s;
  Number n;
  switch (*p_) {
    case 'n': ++p_; out = nullptr; return literal_rest("ull");
    case 't': ++p_; out = true; return literal_rest("rue");
    case 'f': ++p_; out = false; return literal_rest("alse");
    case '"':
      ++p_;
      if (!scan_string(s)) return false;
      out = std::string(s);
      return true;
    default:
      if (*p_ == '-' || is_digit(*p_)) {
        if (!scan_number(n)) return false;
        switch (n.type) {
          case Number::Type::u64: out = n.u; break;
          case Number::Type::i64: out = n.i; break;
          case Number::Type::f64: out = n.f; break;
        }
        return true;
      }
      syntax(msg::expected_value, true);
      return false;
  }
}

bool TextSource::read_any(nlohmann::json& out) {
  // Iterative: `stack` holds the open containers of the value being built.
  std::vector<nlohmann::json*> stack;
  // target is the slot to fill next. Pointers in stack stay good because a container gains another
  // item only after the child last opened in it has been popped.
  nlohmann::json* target = &out;
  for (;;) {
    // Read one value into *target.
    if (!skip_ws()) {
      syntax(msg::eof_value, true);
      return false;
    }
    char c = *p_;
    if (c == '[' || c == '{') {
      Form form;
      if (!begin_container(form, {}, accept_object | accept_array)) return false;
      *target = form == Form::object ? nlohmann::json::object() : nlohmann::json::array();
      stack.push_back(target);
    } else if (!any_scalar(*target)) {
      return false;
    }
    // Find the next slot, closing finished containers.
    for (;;) {
      if (stack.empty()) return true;
      nlohmann::json* top = stack.back();
      if (top->is_object()) {
        std::string_view key;
        Step step = next_key(key);
        if (step == Step::error) return false;
        if (step == Step::end) {
          if (!end_container(Form::object)) return false;
          stack.pop_back();
          continue;
        }
        std::string k(key);
        if (!begin_member_value()) return false;
        nlohmann::json& slot = (*top)[k];
        // A repeated key finds its old slot, which is reset here, so the last value wins:
        // {"a":[1],"a":2} gives 2.
        slot = nullptr;
        target = &slot;
        break;
      }
      Step step = next_element();
      if (step == Step::error) return false;
      if (step == Step::end) {
        if (!end_container(Form::array)) return false;
        stack.pop_back();
        continue;
      }
      // Growing the array may move its elements, but none of them is still open, so no pointer in
      // stack is affected.
      top->push_back(nullptr);
      target = &top->back();
      break;
    }
  }
}

// Looks ahead for the tag and then rewinds, so the container can be read again from its start. In
// an array the tag is the first element, in an object the member named tag, wherever it stands.
// Scalars, empty input and a missing tag return true with found false; false means a failure that
// leaves the cursor where it stopped.
bool TextSource::peek_tag(std::string_view tag, bool& found, std::string& value) {
  found = false;
  if (!skip_ws() || (*p_ != '{' && *p_ != '[')) return true;
  const char* saved = p_;
  unsigned saved_level = level_;
  std::size_t saved_first = first_.size();
  Form form;
  if (!begin_container(form, {}, accept_object | accept_array)) return false;
  if (form == Form::array) {
    Step step = next_element();
    if (step == Step::error) return false;
    if (step == Step::item) {
      push_index(0);
      bool ok = read_string(value, msg::variant_identifier);
      pop();
      if (!ok) return false;
      found = true;
    }
  } else {
    for (;;) {
      std::string_view key;
      Step step = next_key(key);
      if (step == Step::error) return false;
      if (step == Step::end) break;
      bool is_tag = key == tag;
      // The scan runs on to the end of the object after a hit, so that a second tag is noticed.
      if (is_tag && found) {
        fail_record(msg::duplicate_field(tag), Form::object);
        return false;
      }
      if (!begin_member_value()) return false;
      if (is_tag) {
        push_member(tag);
        bool ok = read_string(value, msg::variant_identifier);
        pop();
        if (!ok) return false;
        found = true;
      } else if (!skip_value()) {
        return false;
      }
    }
  }
  // end_container was not called for the opened container, so its first_ entry and level have to
  // be taken back along with the cursor. value is a copy and survives.
  p_ = saved;
  level_ = saved_level;
  first_.resize(saved_first);
  return true;
}

}  // namespace quelm_common::serde
