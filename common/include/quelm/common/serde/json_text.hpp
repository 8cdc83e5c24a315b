// The JSON pull parser: a Source over JSON text.
//
// Tracks the position as an offset and renders line and column only on failure
// (column = bytes consumed on the current line). Strings have their escapes resolved
// and are checked to be UTF-8; numbers are classified exactly (source.hpp). Skipped
// values are checked iteratively, without recursion and without a depth limit.
#pragma once

#include "quelm/common/serde/source.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace quelm_common::serde {

class TextSource final : public Source {
 public:
  explicit TextSource(std::string_view text, ReadOptions options = {});

  // After the value: only white space may follow, else "trailing characters".
  bool finish();

  Peek take_null() override;
  bool read_string(std::string& out, std::string_view expecting) override;
  bool read_bool(bool& out, std::string_view expecting) override;
  bool read_number(Number& out, std::string_view expecting) override;
  bool read_unit(std::string_view expecting) override;
  bool skip_value() override;
  bool read_any(nlohmann::json& out) override;
  bool begin_container(Form& form, std::string_view expecting, unsigned accept) override;
  Step next_key(std::string_view& key) override;
  bool begin_member_value() override;
  Step next_element() override;
  bool end_container(Form form) override;
  bool end_record_array() override;
  bool begin_variant(std::string& name, bool& has_content) override;
  bool end_variant() override;
  bool peek_tag(std::string_view tag, bool& found, std::string& value) override;

 protected:
  std::optional<Position> failure_position(bool peeked, std::optional<Form> closing) override;

 private:
  bool skip_ws();
  void syntax(std::string_view message, bool peeked);
  bool literal_rest(std::string_view rest);
  // Steps over white space and the byte `c`; fails with `at_end` or `otherwise`.
  bool expect(char c, std::string_view at_end, std::string_view otherwise, bool peeked);
  bool scan_number(Number& out);
  bool scan_string(std::string_view& out);  // cursor after the opening quote
  bool skip_string();                        // cursor after the opening quote
  bool hex4(unsigned& out);
  bool invalid_type(std::string_view expecting);
  bool enter(const char* opener);
  bool any_scalar(nlohmann::json& out);

  const char* begin_;
  const char* p_;
  const char* end_;
  ReadOptions options_;
  unsigned level_ = 0;
  std::vector<unsigned char> first_;  // per open container: no element read yet
  std::string scratch_;               // decoded strings with escapes
  std::string key_;                   // decoded key with escapes
  std::vector<char> frames_;          // brackets of the value being skipped
};

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool valid_utf8(std::string_view text);

}  // namespace quelm_common::serde
