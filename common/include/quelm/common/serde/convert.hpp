// Scalar conversions of configuration sources.
//
// A configuration file written by hand gives numbers as texts and switches as words;
// ConvertingTreeSource reads a value tree with these conversions (unless a reader asks
// for literal values, as internally tagged variants do):
//   text      <- a number or a boolean, taken as its text
//   u64       <- a decimal text; true/on/yes (1) and false/off/no (0) in any case; a
//                boolean; a float rounded to the nearest integer.
//                Otherwise "an unsigned 64 bit or less integer".
//   u32 (u16, u8) <- as u64, within the width, else "an unsigned 32 bit integer".
//   boolean   <- true/false/yes/no/on/off/1/0 in any case; an integer (0 is false).
//                Otherwise "a boolean".
#pragma once

#include "quelm/common/serde/tree.hpp"

#include <cmath>
#include <string>
#include <string_view>

namespace quelm_common::serde {

namespace convert {

// The words of switches, lower-cased: 1 true, 0 false, -1 neither.
int switch_word(std::string_view text);
// A decimal text ("+" allowed) that fits 64 bits.
bool decimal_u64(std::string_view text, std::uint64_t& out);
// A float as its shortest text without a ".0" for integral values ("2.5", "2").
std::string float_text(double v);
// The expectation of an unsigned width named by a reader's expectation ("u32" ...),
// with its maximum; empty for expectations that are not unsigned integers.
std::string_view unsigned_expectation(std::string_view reader_expectation, std::uint64_t& max);

}  // namespace convert

template <class Node, class Traits = TreeTraits<Node>>
class ConvertingTreeSource : public TreeSource<Node, Traits> {
  using Base = TreeSource<Node, Traits>;

 public:
  using Base::Base;

  bool read_string(std::string& out, std::string_view expecting) override {
    if (this->literal()) return Base::read_string(out, expecting);
    const Node& n = this->current();
    switch (Traits::kind(n)) {
      case TreeKind::boolean: out = Traits::boolean(n) ? "true" : "false"; return true;
      case TreeKind::u64: out = std::to_string(Traits::u64(n)); return true;
      case TreeKind::i64: out = std::to_string(Traits::i64(n)); return true;
      case TreeKind::f64: out = convert::float_text(Traits::f64(n)); return true;
      default: return Base::read_string(out, expecting);
    }
  }

  bool read_bool(bool& out, std::string_view expecting) override {
    if (this->literal()) return Base::read_bool(out, expecting);
    const Node& n = this->current();
    switch (Traits::kind(n)) {
      case TreeKind::u64: out = Traits::u64(n) != 0; return true;
      case TreeKind::i64: out = Traits::i64(n) != 0; return true;
      case TreeKind::string: {
        int word = convert::switch_word(Traits::string(n));
        if (word < 0) break;
        out = word == 1;
        return true;
      }
      default: return Base::read_bool(out, expecting);
    }
    return fail_type(msg::a_boolean);
  }

  bool read_number(Number& out, std::string_view expecting) override {
    std::uint64_t max = 0;
    std::string_view wanted = convert::unsigned_expectation(expecting, max);
    if (this->literal() || wanted.empty()) return Base::read_number(out, expecting);
    const Node& n = this->current();
    std::uint64_t v = 0;
    switch (Traits::kind(n)) {
      case TreeKind::u64: v = Traits::u64(n); break;
      case TreeKind::boolean: v = Traits::boolean(n) ? 1 : 0; break;
      case TreeKind::f64: {
        double r = std::round(Traits::f64(n));
        if (!(r >= 0 && r < 18446744073709551616.0)) return fail_type(wanted);
        v = static_cast<std::uint64_t>(r);
        break;
      }
      case TreeKind::string: {
        std::string_view text = Traits::string(n);
        int word = convert::switch_word(text);
        if (word >= 0) {
          v = static_cast<std::uint64_t>(word);
        } else if (!convert::decimal_u64(text, v)) {
          return fail_type(wanted);
        }
        break;
      }
      default: return fail_type(wanted);
    }
    if (v > max) {
      this->fail_data(msg::invalid_value(Found::of_u64(v), wanted));
      return false;
    }
    out.type = Number::Type::u64;
    out.u = v;
    return true;
  }

 private:
  bool fail_type(std::string_view wanted) {
    this->fail_data(msg::invalid_type(this->found(this->current()), wanted));
    return false;
  }
};

}  // namespace quelm_common::serde
