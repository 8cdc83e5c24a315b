// Compact JSON output.
//
// JsonWriter emits tokens in the order the code gives them (a record writes its members
// in declaration order and may write one key twice); an empty optional is written as
// null. Generic values go through nlohmann::json, whose objects come out sorted by name
// at every level. Strings everywhere follow one escaping rule (append_escaped).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace quelm_common::serde {

// Appends `text` as a JSON string: only `"`, `\` and control characters are escaped
// (\b \f \n \r \t, others as \u00XX in lower case); `/` and non-ASCII bytes are written
// as they are.
void append_escaped(std::string& out, std::string_view text);

// A JSON value held as the compact text JsonWriter gives it, written as it stands. Stored
// JSON that already has that form (what this writer stored) is taken without building a
// tree; other text is read and written once, so the output never depends on the form.
class RawJson {
 public:
  RawJson() : text_("null") {}
  explicit RawJson(const nlohmann::json& value);
  static RawJson array() { return RawJson(std::string("[]")); }
  static RawJson object() { return RawJson(std::string("{}")); }
  // The value of a JSON text; nullopt when it is not one.
  static std::optional<RawJson> from_text(std::string_view text);
  // True when `text` is one JSON value exactly as JsonWriter writes it.
  static bool is_compact(std::string_view text);

  const std::string& text() const { return text_; }
  nlohmann::json value() const;
  friend bool operator==(const RawJson&, const RawJson&) = default;

 private:
  explicit RawJson(std::string compact) : text_(std::move(compact)) {}
  std::string text_;
};

// A view of text that RawJson::is_compact accepts (a stored JSON value in the form RawJson
// holds), written as it stands without a copy of its own.
struct CompactJsonView {
  std::string_view text;
};

// A member name spelled out in the code, checked when the program is built to need no escape
// and written as its prepared `"name":` text: `w.member(Key("uuid"), ve.uuid)`.
template <std::size_t N>
class Key {
 public:
  consteval Key(const char (&name)[N]) {
    text_[0] = '"';
    for (std::size_t i = 0; i + 1 < N; ++i) {
      const auto c = static_cast<unsigned char>(name[i]);
      // Not a constant expression: such a name does not build.
      if (c < 0x20 || c == '"' || c == '\\') throw "a member name that needs an escape";
      text_[i + 1] = name[i];
    }
    text_[N] = '"';
    text_[N + 1] = ':';
  }
  std::string_view text() const { return {text_, N + 2}; }

 private:
  char text_[N + 2] = {};
};

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);
  template <std::size_t N>
  void key(const Key<N>& name) {
    separate();
    out_.append(name.text());
    after_key_ = true;
  }

  void null();
  void value(std::string_view text);
  void value(const char* text) { value(std::string_view(text)); }
  void value(const std::string& text) { value(std::string_view(text)); }
  void value(bool b);
  void value(double d);
  void value(const nlohmann::json& v);
  void value(const RawJson& v);
  void value(CompactJsonView v);
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  void value(I i) {
    if constexpr (std::is_signed_v<I>) signed_value(i);
    else unsigned_value(i);
  }
  template <class T>
  void value(const std::optional<T>& v) {
    if (v) value(*v);
    else null();
  }
  template <class T>
  void value(const std::vector<T>& list) {
    begin_array();
    for (const auto& item : list) value(item);
    end_array();
  }

  // Types that declare `void serde_write(JsonWriter&, const T&)` next to themselves.
  template <class T>
  auto value(const T& v) -> decltype(serde_write(std::declval<JsonWriter&>(), v), void()) {
    serde_write(*this, v);
  }

  // key + value.
  template <class T>
  void member(std::string_view name, const T& v) {
    key(name);
    value(v);
  }
  template <std::size_t N, class T>
  void member(const Key<N>& name, const T& v) {
    key(name);
    value(v);
  }
  // A text member, the commonest one, goes out as one piece: `,"name":"text"`.
  template <std::size_t N>
  void member(const Key<N>& name, std::string_view text) {
    text_member(name.text(), text);
  }
  template <std::size_t N>
  void member(const Key<N>& name, const std::string& text) {
    text_member(name.text(), text);
  }
  template <std::size_t N>
  void member(const Key<N>& name, const char* text) {
    text_member(name.text(), text);
  }

 private:
  // Whether a comma goes before the next value; moves past the value's place.
  bool comma_due();
  void separate();
  // `prepared` is a Key's text.
  void text_member(std::string_view prepared, std::string_view text);
  void signed_value(std::int64_t v);
  void unsigned_value(std::uint64_t v);

  std::string& out_;
  std::size_t depth_ = 0;  // open containers
  bool first_ = false;     // nothing written yet in the innermost open container
  bool after_key_ = false;
};

// Compact text of a generic value (objects sorted by name, one escaping rule). Never throws.
std::string to_json_text(const nlohmann::json& value);

}  // namespace quelm_common::serde
