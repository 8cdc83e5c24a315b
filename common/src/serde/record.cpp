/*
 * Reads numbers and whole records from a Source, reporting failures through it and returning
 * false. A record is driven by its member table: the array form matches members by position, the
 * object form by name, and each member's own reader stores into the untyped object. The table's
 * derived texts come from finish(), which has to run after the members are set and before a read
 * that may report them.
 */
#include "quelm/common/serde/record.hpp"

#include <fmt/format.h>

#include <array>

namespace quelm_common::serde {

// An unsigned number is checked against max alone and a signed one against min alone. With min
// -128 and max 127, 200 fails the first test and -129 the second. A number that arrives as f64 is
// a type error, even if it is whole.
bool read_integer(Source& src, std::int64_t min, std::uint64_t max, std::string_view expecting, Number& out) {
  if (!src.read_number(out, expecting)) return false;
  switch (out.type) {
    case Number::Type::u64:
      if (out.u <= max) return true;
      break;
    case Number::Type::i64:
      if (out.i >= min) return true;
      break;
    case Number::Type::f64:
      src.fail_data(msg::invalid_type(out.found(), expecting));
      return false;
  }
  src.fail_data(msg::invalid_value(out.found(), expecting));
  return false;
}

// Integers are accepted too; beyond 2^53 the conversion may round.
bool ValueReader<double>::read(Source& src, double& out) {
  Number n;
  if (!src.read_number(n, "f64")) return false;
  switch (n.type) {
    case Number::Type::u64: out = static_cast<double>(n.u); break;
    case Number::Type::i64: out = static_cast<double>(n.i); break;
    case Number::Type::f64: out = n.f; break;
  }
  return true;
}

bool read_nonzero_u64(Source& src, std::uint64_t& out) {
  constexpr std::string_view expecting = "a nonzero u64";
  Number n;
  if (!read_integer(src, 0, UINT64_MAX, expecting, n)) return false;
  // The range check above lets zero through, so it is refused here with the same expected text. On
  // failure `out` is left unchanged.
  if (n.u == 0) {
    src.fail_data(msg::invalid_value(n.found(), expecting));
    return false;
  }
  out = n.u;
  return true;
}

namespace detail {

// Rebuilds the name list and length text from `members`; call it again if they change. One member
// gives "with 1 element", three give "with 3 elements".
void RecordShape::finish() {
  names.clear();
  for (const auto& m : members) names.push_back(m.name);
  expecting_len = fmt::format("{} with {} element{}", expecting, members.size(), members.size() == 1 ? "" : "s");
}

// The index returned is also the member's slot in SeenSet; -1 means no such member.
int RecordShape::find(std::string_view key) const {
  for (std::size_t i = 0; i < members.size(); ++i) {
    const auto& name = members[i].name;
    if (name.size() == key.size() && name == key) return static_cast<int>(i);
  }
  return -1;
}

namespace {

// Which members were given, for records of any size.
class SeenSet {
 public:
  explicit SeenSet(std::size_t n) {
    // Up to 128 members fit in the two inline words. Beyond that `large_` is filled, and its being
    // non-empty selects it in the methods below.
    if (n > small_.size() * 64) large_.resize(n);
  }
  bool test_and_set(std::size_t i) {
    if (!large_.empty()) {
      bool was = large_[i];
      large_[i] = true;
      return was;
    }
    // Member 70 is bit 6 of word 1.
    std::uint64_t bit = std::uint64_t{1} << (i % 64);
    bool was = small_[i / 64] & bit;
    small_[i / 64] |= bit;
    return was;
  }
  bool test(std::size_t i) const {
    if (!large_.empty()) return large_[i];
    return small_[i / 64] & (std::uint64_t{1} << (i % 64));
  }

 private:
  std::array<std::uint64_t, 2> small_{};
  std::vector<bool> large_;
};

}  // namespace

// `obj` must be of the type the member readers expect. Members read before a failure have already
// been stored in it.
bool RecordShape::read(Source& src, void* obj, std::string_view ignore_key, bool skip_first) const {
  Source::Form form;
  unsigned accept = Source::accept_object | (array_form ? Source::accept_array : 0);
  if (!src.begin_container(form, expecting, accept)) return false;

  if (form == Source::Form::array) {
    std::size_t offset = 0;
    if (skip_first) {
      Source::Step step = src.next_element();
      if (step == Source::Step::error) return false;
      if (step == Source::Step::item) {
        if (!src.skip_value()) return false;
        // Keeps the reported index equal to the element's place in the source: member 0 is then
        // element 1.
        offset = 1;
      }
    }
    for (std::size_t i = 0; i < members.size(); ++i) {
      Source::Step step = src.next_element();
      if (step == Source::Step::error) return false;
      if (step == Source::Step::end) {
        // Defaulted members may be left off the end; the first other one fails, counted
        // by its place.
        std::size_t j = i;
        while (j < members.size() && members[j].presence == Presence::defaulted) ++j;
        // With members required, defaulted, required and one element given, i is 1 and j stops at
        // 2, so the length reported is 2.
        if (j == members.size()) break;
        src.fail_record(msg::invalid_length(j, expecting_len), Source::Form::array);
        return false;
      }
      src.push_index(i + offset);
      bool ok = members[i].read(src, obj);
      // Popped before `ok` is tested, so that pushes and pops stay paired on failure too.
      src.pop();
      if (!ok) return false;
    }
    return src.end_record_array();
  }

  SeenSet seen(members.size());
  std::string kept_key;
  for (;;) {
    std::string_view key;
    Source::Step step = src.next_key(key);
    if (step == Source::Step::error) return false;
    if (step == Source::Step::end) break;
    int index = find(key);
    if (index < 0) {
      // Tested after the members and before the reject rule, so a member of that name still wins
      // and the key passes even where unknown ones are refused.
      if (!ignore_key.empty() && key == ignore_key) {
        if (!src.begin_member_value() || !src.skip_value()) return false;
        continue;
      }
      if (unknown == Unknown::reject) {
        src.fail_record(msg::unknown_field(key, names), Source::Form::object);
        return false;
      }
      // `key` is only a view, so its text is copied before the source moves on to the value.
      kept_key.assign(key);
      if (!src.begin_member_value()) return false;
      src.push_member(kept_key);
      bool ok = keep ? keep(keep_context, src, obj, std::move(kept_key)) : src.skip_value();
      src.pop();
      if (!ok) return false;
      continue;
    }
    const MemberEntry& member = members[static_cast<std::size_t>(index)];
    // Checked before the value is read, so a repeat can't overwrite the first one. Unknown keys
    // are not tracked.
    if (seen.test_and_set(static_cast<std::size_t>(index))) {
      src.fail_record(msg::duplicate_field(member.name), Source::Form::object);
      return false;
    }
    if (!src.begin_member_value()) return false;
    src.push_member(member.name);
    bool ok = member.read(src, obj);
    src.pop();
    if (!ok) return false;
  }
  // Keys may come in any order, so absence is known only once the object has ended. The first
  // missing member in table order is reported.
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (members[i].presence == Presence::required && !seen.test(i)) {
      src.fail_record(msg::missing_field(members[i].name), Source::Form::object);
      return false;
    }
  }
  return src.end_container(form);
}

}  // namespace detail

}  // namespace quelm_common::serde
