/*
 * Turns a URL query string into decoded key and value pairs and lets callers look keys up.
 * Splitting on '&' and '=' comes before decoding, so an escaped %26 or %3D stays part of the text.
 * The pairs are then grouped by decoded key, in order of first appearance, and lookups hand out
 * pointers or views into those groups, which must outlive them.
 */
#include "quelm/common/serde/query.hpp"

#include "quelm/common/serde/json_text.hpp"
#include "quelm/common/utf8.hpp"

namespace quelm_common::serde {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Replaces every byte sequence that is not UTF-8 with U+FFFD.
std::string lossy_utf8(std::string bytes) {
  if (valid_utf8(bytes)) return bytes;
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto c = static_cast<unsigned char>(bytes[i]);
    if (const auto sequence = utf8::decode(bytes, i); sequence.length != 0) {
      out.append(bytes, i, sequence.length);
      i += sequence.length;
      continue;
    }
    // An invalid start byte or a broken sequence becomes one replacement character.
    std::size_t len = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    out += "\xEF\xBF\xBD";
    ++i;
    while (i < bytes.size() && (static_cast<unsigned char>(bytes[i]) & 0xC0) == 0x80 && len > 1) {
      ++i;
      --len;
    }
  }
  return out;
}

}  // namespace

std::string form_decode(std::string_view component) {
  std::string out;
  out.reserve(component.size());
  for (std::size_t i = 0; i < component.size(); ++i) {
    char c = component[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < component.size() && hex_digit(component[i + 1]) >= 0 &&
               hex_digit(component[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(component[i + 1]) * 16 + hex_digit(component[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return lossy_utf8(std::move(out));
}

std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  // The last piece sets start to size + 1, which ends the loop. "a=1&&b" gives ("a", "1") and
  // ("b", "").
  while (start <= query.size()) {
    std::size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view piece = query.substr(start, amp - start);
    start = amp + 1;
    if (piece.empty()) continue;
    std::size_t eq = piece.find('=');
    pairs.emplace_back(form_decode(piece.substr(0, eq)),
                       eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1)));
  }
  return pairs;
}

QueryPairs QueryPairs::parse(std::string_view query) {
  QueryPairs pairs;
  for (auto& [key, value] : form_pairs(query)) {
    QueryGroup* group = nullptr;
    for (auto& g : pairs.groups_) {
      if (g.key == key) {
        group = &g;
        break;
      }
    }
    if (!group) {
      pairs.groups_.push_back({std::move(key), {}});
      // This pointer is used before the next push_back, which could move the groups.
      group = &pairs.groups_.back();
    }
    group->values.push_back(std::move(value));
  }
  return pairs;
}

const std::vector<std::string>* QueryPairs::find(std::string_view key) const {
  for (const auto& g : groups_)
    if (g.key == key) return &g.values;
  return nullptr;
}

// A repeated key is an error even if its values are empty; a missing key and a single empty value
// both give nullopt.
tl::expected<std::optional<std::string_view>, QueryError> QueryPairs::single(std::string_view key) const {
  const auto* values = find(key);
  if (!values) return std::optional<std::string_view>{};
  if (values->size() > 1) return tl::unexpected(QueryError{std::string(key), std::string(unsupported_value)});
  // A group is created together with its first value, so front() exists.
  if (values->front().empty()) return std::optional<std::string_view>{};
  return std::optional<std::string_view>{values->front()};
}

}  // namespace quelm_common::serde
