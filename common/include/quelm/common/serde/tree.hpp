// A Source over an already-parsed value tree.
//
// Failures carry the key path and no position; null is rendered "unit value". Any tree
// can be read by specialising TreeTraits for its node type (the nlohmann::json one is
// below). A source that converts scalars (texts for numbers, "yes" for true, ...) derives
// from TreeSource and overrides the scalar reads, falling back to these.
#pragma once

#include "quelm/common/serde/source.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace quelm_common::serde {

// Reads a value tree in place, without copying it: a pointer marks the node that the next read
// looks at, and every look at a node goes through the traits, which sort it into one of these
// kinds. Opening a container pushes a frame holding the progress through it; stepping to the next
// key or element moves the pointer to that child and advances the frame. Reads leave the pointer
// where it is, so a value counts as consumed only because the next step moves on. Container calls
// must nest properly, since each works on the innermost frame.
enum class TreeKind { null, boolean, u64, i64, f64, string, array, object };

// Specialise for a node type:
//   static TreeKind kind(const Node&);
//   static bool boolean(const Node&); static std::uint64_t u64(const Node&);
//   static std::int64_t i64(const Node&); static double f64(const Node&);
//   static std::string_view string(const Node&);
//   static std::size_t size(const Node&);                        // arrays and objects
//   static const Node& element(const Node&, std::size_t);        // arrays
//   using member_iterator = ...; static member_iterator members_begin/members_end(const Node&);
//   static std::string_view key(member_iterator); static const Node& value(member_iterator);
//   static nlohmann::json to_json(const Node&);
template <class Node>
struct TreeTraits;

template <>
struct TreeTraits<nlohmann::json> {
  using Node = nlohmann::json;
  static TreeKind kind(const Node& n) {
    switch (n.type()) {
      case nlohmann::json::value_t::boolean: return TreeKind::boolean;
      case nlohmann::json::value_t::number_unsigned: return TreeKind::u64;
      // The library can store a non-negative integer as signed, for example one assigned from an
      // int. Sorting by sign rather than storage gives 5 the kind u64 and -5 the kind i64 either
      // way, as Number requires.
      case nlohmann::json::value_t::number_integer:
        return n.get_ref<const nlohmann::json::number_integer_t&>() < 0 ? TreeKind::i64 : TreeKind::u64;
      case nlohmann::json::value_t::number_float: return TreeKind::f64;
      case nlohmann::json::value_t::string: return TreeKind::string;
      case nlohmann::json::value_t::array: return TreeKind::array;
      case nlohmann::json::value_t::object: return TreeKind::object;
      // Null lands here, and so do the library's binary and discarded values, which then read as
      // null.
      default: return TreeKind::null;
    }
  }
  static bool boolean(const Node& n) { return n.get_ref<const nlohmann::json::boolean_t&>(); }
  // Both storages must be handled because kind() reports u64 for signed ones too, and get_ref
  // throws when asked for an unsigned reference to a signed value. The cast keeps the value, since
  // kind() has ruled out negatives.
  static std::uint64_t u64(const Node& n) {
    if (n.is_number_unsigned()) return n.get_ref<const nlohmann::json::number_unsigned_t&>();
    return static_cast<std::uint64_t>(n.get_ref<const nlohmann::json::number_integer_t&>());
  }
  static std::int64_t i64(const Node& n) { return n.get_ref<const nlohmann::json::number_integer_t&>(); }
  static double f64(const Node& n) { return n.get_ref<const nlohmann::json::number_float_t&>(); }
  static std::string_view string(const Node& n) { return n.get_ref<const std::string&>(); }
  static std::size_t size(const Node& n) { return n.size(); }
  // The const index operator does no range check, so callers compare with size() first.
  static const Node& element(const Node& n, std::size_t i) { return n[i]; }
  using member_iterator = nlohmann::json::const_iterator;
  static member_iterator members_begin(const Node& n) { return n.cbegin(); }
  static member_iterator members_end(const Node& n) { return n.cend(); }
  static std::string_view key(const member_iterator& it) { return it.key(); }
  static const Node& value(const member_iterator& it) { return it.value(); }
  static nlohmann::json to_json(const Node& n) { return n; }
};

template <class Node, class Traits = TreeTraits<Node>>
class TreeSource : public Source {
 public:
  // The tree is borrowed: it must outlive the source and stay unchanged while being read, because
  // nodes are held by pointer and members by iterator.
  explicit TreeSource(const Node& root) : current_(&root) {}

  Peek take_null() override { return Traits::kind(*current_) == TreeKind::null ? Peek::null : Peek::value; }

  bool read_string(std::string& out, std::string_view expecting) override {
    if (Traits::kind(*current_) != TreeKind::string) return invalid_type(expecting);
    out.assign(Traits::string(*current_));
    return true;
  }
  bool read_bool(bool& out, std::string_view expecting) override {
    if (Traits::kind(*current_) != TreeKind::boolean) return invalid_type(expecting);
    out = Traits::boolean(*current_);
    return true;
  }
  // Sets the type and the one field that goes with it; the other fields keep what they held
  // before, so look at the type first.
  bool read_number(Number& out, std::string_view expecting) override {
    switch (Traits::kind(*current_)) {
      case TreeKind::u64: out.type = Number::Type::u64; out.u = Traits::u64(*current_); return true;
      case TreeKind::i64: out.type = Number::Type::i64; out.i = Traits::i64(*current_); return true;
      case TreeKind::f64: out.type = Number::Type::f64; out.f = Traits::f64(*current_); return true;
      default: return invalid_type(expecting);
    }
  }
  bool read_unit(std::string_view expecting) override {
    return Traits::kind(*current_) == TreeKind::null || invalid_type(expecting);
  }
  bool skip_value() override { return true; }
  bool read_any(nlohmann::json& out) override {
    out = Traits::to_json(*current_);
    return true;
  }

  bool begin_container(Form& form, std::string_view expecting, unsigned accept) override {
    TreeKind k = Traits::kind(*current_);
    // The kind must match and its bit must be set: with accept 1 (object only) an array gives 2 &
    // 1 = 0 and fails as an invalid type, while accept 3 takes both.
    if (k == TreeKind::object && (accept & accept_object)) {
      form = Form::object;
    } else if (k == TreeKind::array && (accept & accept_array)) {
      form = Form::array;
    } else {
      return invalid_type(expecting);
    }
    Frame f{current_, form, 0, {}};
    if (form == Form::object) f.it = Traits::members_begin(*current_);
    frames_.push_back(f);
    return true;
  }
  // The iterator moves past the member before its value is read, so containers nested in the value
  // can push and pop their own frames and the next call resumes at the right member. The pointer
  // is already on the value, which leaves begin_member_value nothing to do.
  Step next_key(std::string_view& key) override {
    Frame& f = frames_.back();
    if (f.it == Traits::members_end(*f.node)) return Step::end;
    key = Traits::key(f.it);
    current_ = &Traits::value(f.it);
    ++f.it;
    return Step::item;
  }
  bool begin_member_value() override { return true; }
  Step next_element() override {
    Frame& f = frames_.back();
    if (f.index >= Traits::size(*f.node)) return Step::end;
    // After the increment, index equals the number of elements handed out, which end_record_array
    // relies on.
    current_ = &Traits::element(*f.node, f.index++);
    return Step::item;
  }
  // The pointer stays on the last child visited; the parent's frame, not the pointer, decides
  // where reading goes on.
  bool end_container(Form) override {
    frames_.pop_back();
    return true;
  }
  bool end_record_array() override {
    Frame& f = frames_.back();
    std::size_t len = Traits::size(*f.node);
    // A record that took 3 elements from an array of 5 has index 3 < 5 and fails with length 5,
    // the whole array's length. With exactly 3 elements the frame is popped.
    if (f.index < len) {
      fail_data(msg::invalid_length(len, msg::fewer_elements_in_array));
      return false;
    }
    frames_.pop_back();
    return true;
  }

  // No frame is pushed for the one-member object: {"a": 1} gives the name "a" and moves the
  // pointer straight to 1, so end_variant has nothing to close. An object with no members or
  // several fails as an invalid value rather than an invalid type.
  bool begin_variant(std::string& name, bool& has_content) override {
    TreeKind k = Traits::kind(*current_);
    if (k == TreeKind::string) {
      name.assign(Traits::string(*current_));
      has_content = false;
      return true;
    }
    if (k == TreeKind::object) {
      if (Traits::size(*current_) != 1) {
        fail_data(msg::invalid_value(Found::map(), msg::map_with_single_key));
        return false;
      }
      auto it = Traits::members_begin(*current_);
      name.assign(Traits::key(it));
      current_ = &Traits::value(it);
      has_content = true;
      return true;
    }
    return invalid_type(msg::string_or_map);
  }
  bool end_variant() override { return true; }

  bool peek_tag(std::string_view tag, bool& found, std::string& value) override {
    found = false;
    const Node* tag_node = nullptr;
    TreeKind k = Traits::kind(*current_);
    if (k == TreeKind::object) {
      for (auto it = Traits::members_begin(*current_); it != Traits::members_end(*current_); ++it) {
        if (Traits::key(it) == tag) {
          tag_node = &Traits::value(it);
          // Put on the path first, so that a tag that is not a string is reported at the tag's own
          // place; popped again below.
          push_member(tag);
          break;
        }
      }
    } else if (k == TreeKind::array && Traits::size(*current_) > 0) {
      tag_node = &Traits::element(*current_, 0);
      push_index(0);
    }
    if (!tag_node) return true;
    const Node* saved = current_;
    // read_string works on the current node, so the pointer is lent to the tag and then put back,
    // leaving the value unconsumed. The call is virtual, so a derived source's scalar conversions
    // apply to tags too.
    current_ = tag_node;
    bool ok = read_string(value, msg::variant_identifier);
    current_ = saved;
    pop();
    found = ok;
    return ok;
  }

 protected:
  std::optional<Position> failure_position(bool, std::optional<Form>) override { return std::nullopt; }

  const Node& current() const { return *current_; }

  Found found(const Node& n) const {
    switch (Traits::kind(n)) {
      case TreeKind::null: break;
      case TreeKind::boolean: return Found::of_bool(Traits::boolean(n));
      case TreeKind::u64: return Found::of_u64(Traits::u64(n));
      case TreeKind::i64: return Found::of_i64(Traits::i64(n));
      case TreeKind::f64: return Found::of_f64(Traits::f64(n));
      case TreeKind::string: return Found::of_string(Traits::string(n));
      case TreeKind::array: return Found::sequence();
      case TreeKind::object: return Found::map();
    }
    return Found::unit_value();
  }
  // Returns false in every case, so a read can record the failure and return in one statement.
  bool invalid_type(std::string_view expecting) {
    fail_data(msg::invalid_type(found(*current_), expecting));
    return false;
  }

 private:
  // Keeps the container's own node, since the source's pointer moves on to the children. Arrays
  // advance by index and objects by iterator; for an array the iterator stays value-initialised
  // and must not be compared or dereferenced.
  struct Frame {
    const Node* node;
    Form form;
    std::size_t index;
    typename Traits::member_iterator it;
  };
  const Node* current_;
  std::vector<Frame> frames_;
};

using JsonTreeSource = TreeSource<nlohmann::json>;

}  // namespace quelm_common::serde
