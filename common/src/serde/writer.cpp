#include "quelm/common/serde/writer.hpp"

#include "quelm/common/serde/error.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <optional>

namespace quelm_common::serde {

namespace {

constexpr std::uint64_t kOnes = ~std::uint64_t{0} / 255;  // 0x0101...01
constexpr std::uint64_t kHighs = kOnes * 0x80;

// 0x80 in each byte of `x` that is zero, exact up to the first such byte (the borrow of a
// zero byte may mark the bytes after it).
inline std::uint64_t zero_bytes(std::uint64_t x) { return (x - kOnes) & ~x & kHighs; }

// 0x80 in the bytes of `w` below 0x20, a quote or a backslash (the bytes append_escaped
// escapes), exact up to the first of them.
inline std::uint64_t escaped_bytes(std::uint64_t w) {
  return (((w - kOnes * 0x20) & ~w) | zero_bytes(w ^ (kOnes * '"')) | zero_bytes(w ^ (kOnes * '\\'))) & kHighs;
}

// The index of the first marked byte of a nonzero mask; the text's first byte is the word's
// lowest one on a little-endian machine.
inline std::size_t first_marked(std::uint64_t mask) {
  static_assert(std::endian::native == std::endian::little);
  return static_cast<std::size_t>(std::countr_zero(mask)) / 8;
}

// Per byte: 1 where append_escaped escapes it, 2 where it is plain ASCII (neither escaped nor
// above 0x7f).
constexpr std::array<unsigned char, 256> kByteClass = [] {
  std::array<unsigned char, 256> out{};
  for (unsigned c = 0; c < 256; ++c) out[c] = (c < 0x20 || c == '"' || c == '\\') ? 1 : c < 0x80 ? 2 : 0;
  return out;
}();

inline bool byte_needs_escape(unsigned char c) { return kByteClass[c] == 1; }
inline bool plain_ascii(unsigned char c) { return kByteClass[c] == 2; }

// The first byte of [p, end) that append_escaped escapes, or `end`; eight bytes a step.
const char* next_escaped(const char* p, const char* end) {
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    if (const std::uint64_t marked = escaped_bytes(w)) return p + first_marked(marked);
    p += 8;
  }
  while (p != end && !byte_needs_escape(static_cast<unsigned char>(*p))) ++p;
  return p;
}

// The common case: `text` needs no escape and goes out in one piece, in quotes and followed
// by `after`. False, with nothing written, when it needs one.
bool append_plain(std::string& out, std::string_view text, std::string_view after) {
  if (next_escaped(text.data(), text.data() + text.size()) != text.data() + text.size()) return false;
  // A short one is put together on the stack and appended at once.
  char piece[64];
  const std::size_t size = text.size() + 2 + after.size();
  if (size > sizeof piece) {
    out += '"';
    out += text;
    out += '"';
    out += after;
    return true;
  }
  piece[0] = '"';
  if (!text.empty()) std::memcpy(piece + 1, text.data(), text.size());
  piece[text.size() + 1] = '"';
  if (!after.empty()) std::memcpy(piece + text.size() + 2, after.data(), after.size());
  out.append(piece, size);
  return true;
}

}  // namespace

void append_escaped(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  if (append_plain(out, text, {})) return;
  const char* run = text.data();
  const char* end = text.data() + text.size();
  const char* p = next_escaped(run, end);
  out += '"';
  for (; p != end; p = next_escaped(run, end)) {
    const auto c = static_cast<unsigned char>(*p);
    out.append(run, p);
    run = p + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xF];
    }
  }
  out.append(run, end);
  out += '"';
}

bool JsonWriter::comma_due() {
  if (after_key_) {
    after_key_ = false;
    return false;
  }
  if (first_) {
    first_ = false;
    return false;
  }
  return depth_ > 0;
}

void JsonWriter::separate() {
  if (comma_due()) out_ += ',';
}

void JsonWriter::begin_object() {
  separate();
  out_ += '{';
  ++depth_;
  first_ = true;
}

void JsonWriter::end_object() {
  out_ += '}';
  --depth_;
  first_ = false;
}

void JsonWriter::begin_array() {
  separate();
  out_ += '[';
  ++depth_;
  first_ = true;
}

void JsonWriter::end_array() {
  out_ += ']';
  --depth_;
  first_ = false;
}

void JsonWriter::key(std::string_view name) {
  separate();
  if (!append_plain(out_, name, ":")) {
    append_escaped(out_, name);
    out_ += ':';
  }
  after_key_ = true;
}

void JsonWriter::text_member(std::string_view prepared, std::string_view text) {
  // What separate() and key() would write before the text, then the text as value() would.
  const bool comma = comma_due();
  char piece[128];
  const std::size_t size = (comma ? 1 : 0) + prepared.size() + text.size() + 2;
  if (size > sizeof piece || next_escaped(text.data(), text.data() + text.size()) != text.data() + text.size()) {
    if (comma) out_ += ',';
    out_ += prepared;
    append_escaped(out_, text);
    return;
  }
  char* p = piece;
  if (comma) *p++ = ',';
  std::memcpy(p, prepared.data(), prepared.size());
  p += prepared.size();
  *p++ = '"';
  if (!text.empty()) std::memcpy(p, text.data(), text.size());
  p[text.size()] = '"';
  out_.append(piece, size);
}

void JsonWriter::null() {
  separate();
  out_ += "null";
}

void JsonWriter::value(std::string_view text) {
  separate();
  append_escaped(out_, text);
}

void JsonWriter::value(bool b) {
  separate();
  out_ += b ? "true" : "false";
}

void JsonWriter::value(double d) {
  separate();
  append_double_json(out_, d);
}

void JsonWriter::signed_value(std::int64_t v) {
  separate();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void JsonWriter::unsigned_value(std::uint64_t v) {
  separate();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void JsonWriter::value(const nlohmann::json& root) {
  // Iterative, so that no depth of nesting can exhaust the stack.
  struct Frame {
    const nlohmann::json* node;
    nlohmann::json::const_iterator it;
  };
  std::vector<Frame> stack;
  const nlohmann::json* v = &root;
  for (;;) {
    switch (v->type()) {
      case nlohmann::json::value_t::object:
        begin_object();
        stack.push_back({v, v->cbegin()});
        break;
      case nlohmann::json::value_t::array:
        begin_array();
        stack.push_back({v, v->cbegin()});
        break;
      case nlohmann::json::value_t::string: value(std::string_view(v->get_ref<const std::string&>())); break;
      case nlohmann::json::value_t::boolean: value(v->get<bool>()); break;
      case nlohmann::json::value_t::number_integer: signed_value(v->get<std::int64_t>()); break;
      case nlohmann::json::value_t::number_unsigned: unsigned_value(v->get<std::uint64_t>()); break;
      case nlohmann::json::value_t::number_float: value(v->get<double>()); break;
      default: null(); break;
    }
    v = nullptr;
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (f.it == f.node->cend()) {
        if (f.node->is_object()) end_object();
        else end_array();
        stack.pop_back();
        continue;
      }
      if (f.node->is_object()) key(f.it.key());
      v = &*f.it;
      ++f.it;
      break;
    }
    if (!v) return;
  }
}

void JsonWriter::value(const RawJson& v) {
  separate();
  out_ += v.text();
}

void JsonWriter::value(CompactJsonView v) {
  separate();
  out_ += v.text;
}

namespace {

// Steps over one string at `p` (its opening quote) to just past its closing quote. Only
// what append_escaped writes passes: escapes by name only (no "\/" or hex escape), well-formed
// UTF-8; a key has no escape at all, so that its bytes are the ones its object is ordered by.
bool skip_compact_string(const char*& p, const char* end, bool key, std::string_view* bytes) {
  const char* begin = ++p;
  auto continuation = [&](int n) {
    for (int i = 0; i < n; ++i, ++p)
      if (p == end || (static_cast<unsigned char>(*p) & 0xC0) != 0x80) return false;
    return true;
  };
  while (p != end) {
    // Plain ASCII (nothing escaped, nothing above 0x7f): eight bytes a step, then byte by byte
    // up to the byte that needs a look.
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, sizeof w);
      if (const std::uint64_t marked = escaped_bytes(w) | (w & kHighs)) {
        p += first_marked(marked);
        break;
      }
      p += 8;
    }
    while (p != end && plain_ascii(static_cast<unsigned char>(*p))) ++p;
    if (p == end) break;
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') {
      if (bytes) *bytes = std::string_view(begin, static_cast<std::size_t>(p - begin));
      ++p;
      return true;
    }
    if (c < 0x20) return false;
    if (c == '\\') {
      if (key || ++p == end) return false;
      switch (*p) {
        case '"': case '\\': case 'b': case 'f': case 'n': case 'r': case 't': ++p; continue;
        default: return false;
      }
    }
    // The second byte's range depends on the first (no overlong forms, no surrogates,
    // nothing above U+10FFFF); the rest are plain continuation bytes.
    unsigned char low = 0x80, high = 0xBF;
    int rest;
    if (c >= 0xC2 && c <= 0xDF) rest = 0;
    else if (c == 0xE0) low = 0xA0, rest = 1;
    else if (c == 0xED) high = 0x9F, rest = 1;
    else if (c >= 0xE1 && c <= 0xEF) rest = 1;
    else if (c == 0xF0) low = 0x90, rest = 2;
    else if (c == 0xF4) high = 0x8F, rest = 2;
    else if (c >= 0xF1 && c <= 0xF3) rest = 2;
    else return false;
    if (++p == end) return false;
    const auto second = static_cast<unsigned char>(*p);
    if (second < low || second > high) return false;
    ++p;
    if (!continuation(rest)) return false;
  }
  return false;
}

// a < b by bytes, as std::string_view compares them; keys are short, so a plain loop.
bool key_before(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  return a.size() < b.size();
}

// An integer as the writer gives it: no leading zero, no "-0", and within the 64-bit
// range it is read into (a longer one would be read as a double).
bool skip_compact_integer(const char*& p, const char* end) {
  const bool negative = *p == '-';
  if (negative) ++p;
  const char* digits = p;
  while (p != end && *p >= '0' && *p <= '9') ++p;
  const auto n = p - digits;
  if (n == 0 || (n > 1 && *digits == '0') || (negative && *digits == '0')) return false;
  if (n > (negative ? 18 : 19)) return false;
  return p == end || (*p != '.' && *p != 'e' && *p != 'E');
}

}  // namespace

bool RawJson::is_compact(std::string_view text) {
  struct Level {  // left uninitialised until used
    bool object;
    bool keyed;  // a key has been read in this object
    const char* last_key;
    std::size_t last_key_size;
  };
  constexpr int kMaxDepth = 64;  // deeper text takes the reading path
  Level stack[kMaxDepth];
  int depth = 0;
  const char* p = text.data();
  const char* end = p + text.size();
  // Reads `"key":` of the innermost object, which must sort after the one before it.
  auto member_key = [&] {
    Level& level = stack[depth - 1];
    std::string_view key;
    if (p == end || *p != '"' || !skip_compact_string(p, end, true, &key)) return false;
    if (level.keyed && !key_before(std::string_view(level.last_key, level.last_key_size), key)) return false;
    level.keyed = true;
    level.last_key = key.data();
    level.last_key_size = key.size();
    if (p == end || *p != ':') return false;
    ++p;
    return true;
  };
  for (;;) {
    // One value.
    if (p == end) return false;
    const char c = *p;
    if (c == '{' || c == '[') {
      if (depth == kMaxDepth) return false;
      stack[depth++] = Level{c == '{', false, nullptr, 0};
      ++p;
      if (p != end && *p == (c == '{' ? '}' : ']')) {
        ++p;
        --depth;
      } else {
        if (c == '{' && !member_key()) return false;
        continue;
      }
    } else if (c == '"') {
      if (!skip_compact_string(p, end, false, nullptr)) return false;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      if (!skip_compact_integer(p, end)) return false;
    } else {
      const std::string_view literal = c == 't' ? "true" : c == 'f' ? "false" : c == 'n' ? "null" : "";
      if (literal.empty() || std::string_view(p, static_cast<std::size_t>(end - p)).substr(0, literal.size()) != literal)
        return false;
      p += literal.size();
    }
    // What follows a value: the end of the text, a separator or the end of a container.
    for (;;) {
      if (depth == 0) return p == end;
      if (p == end) return false;
      const bool object = stack[depth - 1].object;
      if (*p == ',') {
        ++p;
        if (object && !member_key()) return false;
        break;
      }
      if (*p != (object ? '}' : ']')) return false;
      ++p;
      --depth;
    }
  }
}

RawJson::RawJson(const nlohmann::json& value) : text_(to_json_text(value)) {}

std::optional<RawJson> RawJson::from_text(std::string_view text) {
  if (is_compact(text)) return RawJson(std::string(text));
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return RawJson(value);
}

nlohmann::json RawJson::value() const { return nlohmann::json::parse(text_, nullptr, false); }

std::string to_json_text(const nlohmann::json& value) {
  std::string out;
  JsonWriter w(out);
  w.value(value);
  return out;
}

}  // namespace quelm_common::serde
