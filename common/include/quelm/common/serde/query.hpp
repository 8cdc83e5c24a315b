// Reading application/x-www-form-urlencoded query strings.
//
// The primitives the per-record query readers are built from: pairs split at "&", key
// and value at the first "=", "+" read as a blank, percent escapes resolved (bytes that
// are not UTF-8 become U+FFFD); pairs grouped by key in the order of each key's first
// occurrence. A query failure names the member first; the HTTP layer answers it with
// 400 and rejection_text().
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace quelm_common::serde {

inline constexpr std::string_view query_rejection_prefix = "Failed to deserialize query string: ";
inline constexpr std::string_view unsupported_value = "unsupported value";

struct QueryError {
  std::string path;     // the member's key; empty for a failure of the query as a whole
  std::string message;  // "unsupported value", "Invalid operator: web", "missing field `before`"

  // "name: message", or the message alone without a path.
  std::string text() const { return path.empty() ? message : path + ": " + message; }
  // "Failed to deserialize query string: " + text().
  std::string rejection_text() const { return std::string(query_rejection_prefix) + text(); }
};

// One key with all its values, in order.
struct QueryGroup {
  std::string key;
  std::vector<std::string> values;
};

class QueryPairs {
 public:
  // Decodes a query string (without the leading "?"); an absent query is an empty text.
  static QueryPairs parse(std::string_view query);

  const std::vector<QueryGroup>& groups() const { return groups_; }
  // The values of a key (compared exactly), or null when the key is absent.
  const std::vector<std::string>* find(std::string_view key) const;

  // The single value of a member key: absent when the key is missing or its value is
  // empty; "unsupported value" at the key when it was given more than once.
  tl::expected<std::optional<std::string_view>, QueryError> single(std::string_view key) const;

 private:
  std::vector<QueryGroup> groups_;
};

// Percent-decodes one form component ("+" is a blank; an escape that is not two hex
// digits stays as written).
std::string form_decode(std::string_view component);

// The name-value pairs of a query string, in order: empty pieces skipped, a piece without
// "=" read as a name with an empty value.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query);

}  // namespace quelm_common::serde
