// Record readers declared as tables, and the readers of plain values.
//
// A record type declares its table once, next to the type, as a function found by
// argument-dependent lookup:
//
//   struct StopVeRequest { std::optional<bool> force; };
//   inline const serde::Record<StopVeRequest>& serde_record(serde::tag<StopVeRequest>) {
//     static const serde::Record<StopVeRequest> r("StopVeRequest", {
//         serde::field<&StopVeRequest::force>("force"),
//     });
//     return r;
//   }
//
// and is then read from JSON text (from_json_text), from a nlohmann::json value
// (from_json_value) or from any Source (read_from; read_value inside other readers).
// A member with its own reader: serde::field<&T::m, reader_function>("m"). The reading
// rules:
// - an object, or (unless the record says otherwise) an array of the members in
//   declaration order; other values fail with "invalid type: ..., expected struct Name";
// - names compared exactly; a declared member given twice fails even after null; other
//   members are skipped (their values must be well-formed), rejected with the
//   "unknown field" text, or kept in a map (the later of two equal names wins);
// - std::optional members may be absent or null; `defaulted` members keep the value the
//   record was constructed with when absent; the first missing required member in
//   declaration order fails;
// - in the array form every member but a `defaulted` one needs its element: fewer
//   elements fail with "invalid length N, expected struct Name with M elements";
// - the first failure ends the reading.
// Enumerations declare a UnitEnum, VariantEnum or TaggedEnum table through
// serde_enum(tag<E>) (any type with a `bool read(Source&, E&) const` serves).
#pragma once

#include "quelm/common/serde/error.hpp"
#include "quelm/common/serde/json_text.hpp"
#include "quelm/common/serde/source.hpp"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace quelm_common::serde {

template <class T>
struct tag {
  using type = T;
};
template <class T>
constexpr tag<T> tag_of() {
  return {};
}

template <class T, class = void>
struct ValueReader;

// Reads one value of type T from the source (the reader of T's kind).
template <class T>
bool read_value(Source& src, T& out) {
  return ValueReader<T>::read(src, out);
}

// ---- plain values

template <>
struct ValueReader<std::string> {
  static bool read(Source& src, std::string& out) { return src.read_string(out, msg::a_string); }
};

template <>
struct ValueReader<bool> {
  static bool read(Source& src, bool& out) { return src.read_bool(out, msg::a_boolean); }
};

// The expectation texts of the integer widths.
template <class I>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<I, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<I, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<I, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<I, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<I, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<I, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<I, std::int32_t>) return "i32";
  else return "i64";
}

// Reads an integer of [min, max]; `expecting` names the wanted type in the messages.
bool read_integer(Source& src, std::int64_t min, std::uint64_t max, std::string_view expecting, Number& out);

template <class I>
struct ValueReader<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
  static bool read(Source& src, I& out) {
    Number n;
    if (!read_integer(src, static_cast<std::int64_t>(std::numeric_limits<I>::min()),
                      static_cast<std::uint64_t>(std::numeric_limits<I>::max()), integer_name<I>(), n))
      return false;
    out = n.type == Number::Type::u64 ? static_cast<I>(n.u) : static_cast<I>(n.i);
    return true;
  }
};

template <>
struct ValueReader<double> {
  static bool read(Source& src, double& out);
};

// A u64 that must not be 0 ("invalid value: integer `0`, expected a nonzero u64");
// for use as field<&T::m, read_nonzero_u64>.
bool read_nonzero_u64(Source& src, std::uint64_t& out);

template <>
struct ValueReader<nlohmann::json> {
  static bool read(Source& src, nlohmann::json& out) { return src.read_any(out); }
};

template <class T>
struct ValueReader<std::optional<T>> {
  static bool read(Source& src, std::optional<T>& out) {
    switch (src.take_null()) {
      case Source::Peek::null: out.reset(); return true;
      case Source::Peek::error: return false;
      case Source::Peek::value: break;
    }
    out.emplace();
    return ValueReader<T>::read(src, *out);
  }
};

template <class T>
struct ValueReader<std::vector<T>> {
  static bool read(Source& src, std::vector<T>& out) {
    Source::Form form;
    if (!src.begin_container(form, msg::a_sequence, Source::accept_array)) return false;
    out.clear();
    for (std::size_t i = 0;; ++i) {
      Source::Step step = src.next_element();
      if (step == Source::Step::error) return false;
      if (step == Source::Step::end) break;
      src.push_index(i);
      out.emplace_back();
      bool ok = ValueReader<T>::read(src, out.back());
      src.pop();
      if (!ok) return false;
    }
    return src.end_container(form);
  }
};

template <class T>
struct ValueReader<std::map<std::string, T>> {
  static bool read(Source& src, std::map<std::string, T>& out) {
    Source::Form form;
    if (!src.begin_container(form, msg::a_map, Source::accept_object)) return false;
    out.clear();
    for (;;) {
      std::string_view key;
      Source::Step step = src.next_key(key);
      if (step == Source::Step::error) return false;
      if (step == Source::Step::end) break;
      std::string k(key);
      if (!src.begin_member_value()) return false;
      src.push_member(k);
      T value{};
      bool ok = ValueReader<T>::read(src, value);
      src.pop();
      if (!ok) return false;
      out.insert_or_assign(std::move(k), std::move(value));
    }
    return src.end_container(form);
  }
};

// ---- records

enum class Unknown { skip, reject, keep };
enum class Presence {
  required,   // must be present (null is a value of the wrong kind unless the type allows it)
  optional,   // may be absent in the object form (std::optional members)
  defaulted,  // may be absent in both forms; keeps the value the record was built with
};

namespace detail {

struct MemberEntry {
  std::string_view name;
  Presence presence;
  bool (*read)(Source&, void*);
};

struct RecordShape {
  std::string expecting;      // "struct Name"
  std::string expecting_len;  // "struct Name with N elements"
  std::vector<MemberEntry> members;
  std::vector<std::string_view> names;
  Unknown unknown = Unknown::skip;
  bool array_form = true;
  bool (*keep)(const void* context, Source&, void* obj, std::string&& key) = nullptr;
  const void* keep_context = nullptr;

  void finish();
  int find(std::string_view key) const;
  // `ignore_key` names a member that is neither read nor refused (an enumeration tag);
  // `skip_first` drops the first element of the array form (the tag in that form).
  bool read(Source& src, void* obj, std::string_view ignore_key = {}, bool skip_first = false) const;
};

template <class M>
struct member_pointer_traits;
template <class C, class M>
struct member_pointer_traits<M C::*> {
  using klass = C;
  using member = M;
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

}  // namespace detail

template <class T>
struct Member {
  detail::MemberEntry entry;
};

// One member of a record: its JSON name, its presence (std::optional members default to
// `optional`, all others to `required`) and, optionally, a reader function
// `bool fn(Source&, M&)` in place of the reader of the member's type.
template <auto MP, auto Fn = nullptr>
Member<typename detail::member_pointer_traits<decltype(MP)>::klass> field(std::string_view name,
                                                                           std::optional<Presence> presence = {}) {
  using Traits = detail::member_pointer_traits<decltype(MP)>;
  using C = typename Traits::klass;
  using M = typename Traits::member;
  Presence p = presence ? *presence : (detail::is_optional<M>::value ? Presence::optional : Presence::required);
  auto reader = +[](Source& src, void* obj) -> bool {
    M& m = static_cast<C*>(obj)->*MP;
    if constexpr (std::is_null_pointer_v<decltype(Fn)>) {
      return ValueReader<M>::read(src, m);
    } else {
      return Fn(src, m);
    }
  };
  return Member<C>{{name, p, reader}};
}

// How a record treats undeclared members and other forms, set by chaining:
//   serde::RecordOptions<Body>().keep_unknown(&Body::extra).no_array_form()
template <class T>
struct RecordOptions {
  using KeepInto = std::map<std::string, nlohmann::json> T::*;

  // Undeclared members fail with "unknown field `x`, expected <the declared names>".
  RecordOptions&& reject_unknown() && {
    unknown = Unknown::reject;
    return std::move(*this);
  }
  // Undeclared members are kept in a map of the record (the later of two equal names wins).
  RecordOptions&& keep_unknown(KeepInto into) && {
    unknown = Unknown::keep;
    keep_into = into;
    return std::move(*this);
  }
  // Only the object form is read; an array fails like any other wrong kind.
  RecordOptions&& no_array_form() && {
    array_form = false;
    return std::move(*this);
  }
  // The whole expectation text when it is not "struct " + name
  // (e.g. "struct variant ListenerConfig::Tcp").
  RecordOptions&& expecting_text(std::string text) && {
    expecting = std::move(text);
    return std::move(*this);
  }

  Unknown unknown = Unknown::skip;
  bool array_form = true;
  std::string expecting;
  KeepInto keep_into = nullptr;
};

template <class T>
class Record {
 public:
  Record(std::string_view name, std::initializer_list<Member<T>> members, RecordOptions<T> options = {}) {
    shape_.expecting = options.expecting.empty() ? "struct " + std::string(name) : options.expecting;
    for (const auto& m : members) shape_.members.push_back(m.entry);
    shape_.unknown = options.unknown;
    shape_.array_form = options.array_form;
    keep_into_ = options.keep_into;
    if (options.unknown == Unknown::keep && keep_into_) {
      shape_.keep_context = &keep_into_;
      shape_.keep = [](const void* context, Source& src, void* obj, std::string&& key) -> bool {
        auto into = *static_cast<const KeepInto*>(context);
        nlohmann::json value;
        if (!src.read_any(value)) return false;
        (static_cast<T*>(obj)->*into).insert_or_assign(std::move(key), std::move(value));
        return true;
      };
    }
    shape_.finish();
  }
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  bool read(Source& src, T& out, std::string_view ignore_key = {}, bool skip_first = false) const {
    return shape_.read(src, &out, ignore_key, skip_first);
  }

  const std::string& expecting() const { return shape_.expecting; }
  const std::vector<std::string_view>& names() const { return shape_.names; }

 private:
  using KeepInto = std::map<std::string, nlohmann::json> T::*;
  detail::RecordShape shape_;
  KeepInto keep_into_ = nullptr;
};

// ---- enumerations whose variants may carry content: a string names a variant without
// content; {"NAME": content} names any variant. A variant that needs content but is
// given as a string fails with "invalid type: unit variant, expected newtype variant".
template <class E>
class VariantEnum {
 public:
  // Reads the content of a variant into the enumeration value.
  using ContentReader = bool (*)(Source&, E&);
  struct Variant {
    std::string_view name;
    ContentReader content;  // null for a variant without content
    E unit_value{};         // the value of a variant without content
  };

  VariantEnum(std::initializer_list<Variant> variants) : VariantEnum(std::vector<Variant>(variants)) {}
  explicit VariantEnum(std::vector<Variant> variants) : variants_(std::move(variants)) {
    for (const auto& v : variants_) names_.push_back(v.name);
  }

  bool read(Source& src, E& out) const {
    std::string name;
    bool has_content = false;
    if (!src.begin_variant(name, has_content)) return false;
    for (const auto& v : variants_) {
      if (v.name != name) continue;
      if (!v.content) {
        out = v.unit_value;
        if (!has_content) return true;
        if (!src.begin_member_value()) return false;
        src.push_member(v.name);
        bool ok = src.read_unit(msg::unit);
        src.pop();
        return ok && src.end_variant();
      }
      if (!has_content) {
        src.fail_data(msg::invalid_type(Found::unit_variant(), msg::newtype_variant));
        return false;
      }
      if (!src.begin_member_value()) return false;
      src.push_member(v.name);
      bool ok = v.content(src, out);
      src.pop();
      return ok && src.end_variant();
    }
    src.fail_data(msg::unknown_variant(name, names_));
    return false;
  }
  const std::vector<std::string_view>& names() const { return names_; }

 private:
  std::vector<Variant> variants_;
  std::vector<std::string_view> names_;
};

// ---- enumerations of unit variants: a string naming the variant (exact, case-sensitive),
// or the one-member object {"NAME": null}.
template <class E>
class UnitEnum {
 public:
  UnitEnum(std::initializer_list<std::pair<std::string_view, E>> variants)
      : variants_(variants), reader_(unit_variants(variants)) {}
  bool read(Source& src, E& out) const { return reader_.read(src, out); }
  // The text of a variant (for writers); empty for a value outside the table.
  std::string_view text(E value) const {
    for (const auto& v : variants_)
      if (v.second == value) return v.first;
    return {};
  }
  const std::vector<std::string_view>& names() const { return reader_.names(); }

 private:
  static VariantEnum<E> unit_variants(std::initializer_list<std::pair<std::string_view, E>> variants) {
    std::vector<typename VariantEnum<E>::Variant> list;
    for (const auto& v : variants) list.push_back({v.first, nullptr, v.second});
    return VariantEnum<E>(std::move(list));
  }
  std::vector<std::pair<std::string_view, E>> variants_;
  VariantEnum<E> reader_;
};

// A content reader that reads C and stores it as the enumeration value: for
// std::variant<...> enumerations, content<E, Alternative>.
template <class E, class C>
bool content(Source& src, E& out) {
  C value{};
  if (!ValueReader<C>::read(src, value)) return false;
  out = E(std::move(value));
  return true;
}

// ---- internally tagged enumerations: the member `tag` of the object names the variant
// and the other members are the variant's record (in the array form the tag is the
// first element). Variant records are read literally (no scalar conversions of a
// configuration source).
template <class E>
class TaggedEnum {
 public:
  // Reads the variant from the container at the cursor; `tag` is to be skipped.
  using VariantReader = bool (*)(Source&, E&, std::string_view tag);
  struct Variant {
    std::string_view name;
    VariantReader read;
  };

  // `name` makes the expectation "internally tagged enum <name>"; `other` (may be null)
  // reads every tag that names no variant.
  TaggedEnum(std::string_view name, std::string_view tag, std::initializer_list<Variant> variants,
             VariantReader other = nullptr)
      : expecting_("internally tagged enum " + std::string(name)), tag_(tag), variants_(variants), other_(other) {
    for (const auto& v : variants_) names_.push_back(v.name);
  }

  bool read(Source& src, E& out) const {
    bool found = false;
    std::string value;
    if (!src.peek_tag(tag_, found, value)) return false;
    if (!found) {
      Source::Form form;
      if (!src.begin_container(form, expecting_, Source::accept_object | Source::accept_array)) return false;
      if (form == Source::Form::array) {
        src.fail_record(msg::invalid_length(0, expecting_), form);
        return false;
      }
      // Like a buffered read, the whole object is checked before the tag is missed.
      for (;;) {
        std::string_view key;
        Source::Step step = src.next_key(key);
        if (step == Source::Step::error) return false;
        if (step == Source::Step::end) break;
        if (!src.begin_member_value() || !src.skip_value()) return false;
      }
      src.fail_record(msg::missing_field(tag_), form);
      return false;
    }
    VariantReader reader = other_;
    for (const auto& v : variants_)
      if (v.name == value) reader = v.read;
    if (!reader) {
      src.fail_data(msg::unknown_variant(value, names_));
      return false;
    }
    bool was_literal = src.literal();
    src.set_literal(true);
    bool ok = reader(src, out, tag_);
    src.set_literal(was_literal);
    return ok;
  }
  const std::string& expecting() const { return expecting_; }

 private:
  std::string expecting_;
  std::string_view tag_;
  std::vector<Variant> variants_;
  std::vector<std::string_view> names_;
  VariantReader other_;
};

// Variant readers for TaggedEnum: a record variant V (declared with serde_record, its
// expectation e.g. "struct variant ListenerConfig::Tcp"), or a variant without members
// that accepts and skips whatever the container holds.
template <class E, class V>
bool tagged_record(Source& src, E& out, std::string_view tag) {
  V value{};
  if (!serde_record(tag_of<V>()).read(src, value, tag, true)) return false;
  out = E(std::move(value));
  return true;
}
template <class E, class V>
bool tagged_unit(Source& src, E& out, std::string_view) {
  if (!src.skip_value()) return false;
  out = E(V{});
  return true;
}

namespace detail {
template <class T, class = void>
struct has_record : std::false_type {};
template <class T>
struct has_record<T, std::void_t<decltype(serde_record(tag<T>{}))>> : std::true_type {};
template <class T, class = void>
struct has_enum : std::false_type {};
template <class T>
struct has_enum<T, std::void_t<decltype(serde_enum(tag<T>{}))>> : std::true_type {};
}  // namespace detail

template <class T>
struct ValueReader<T, std::enable_if_t<detail::has_record<T>::value>> {
  static bool read(Source& src, T& out) { return serde_record(tag<T>{}).read(src, out); }
};

template <class T>
struct ValueReader<T, std::enable_if_t<detail::has_enum<T>::value>> {
  static bool read(Source& src, T& out) { return serde_enum(tag<T>{}).read(src, out); }
};


// ---- entry points

// Reads T from any source (the whole input is the value).
template <class T>
tl::expected<T, Error> read_from(Source& src) {
  T out{};
  if (!ValueReader<T>::read(src, out)) return tl::unexpected(src.take_error());
  return out;
}

// Reads T from one JSON text; only white space may follow the value.
template <class T>
tl::expected<T, Error> from_json_text(std::string_view text, ReadOptions options = {}) {
  TextSource src(text, options);
  T out{};
  if (!ValueReader<T>::read(src, out) || !src.finish()) return tl::unexpected(src.take_error());
  return out;
}

// Reads T from a parsed JSON value (errors carry the path, no position).
template <class T>
tl::expected<T, Error> from_json_value(const nlohmann::json& value);

}  // namespace quelm_common::serde

#include "quelm/common/serde/tree.hpp"

namespace quelm_common::serde {

template <class T>
tl::expected<T, Error> from_json_value(const nlohmann::json& value) {
  JsonTreeSource src(value);
  return read_from<T>(src);
}

}  // namespace quelm_common::serde
