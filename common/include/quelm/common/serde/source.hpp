// The abstract input of the record readers.
//
// A Source is a cursor over one value: JSON text (TextSource, json_text.hpp) or an
// already-parsed value tree (TreeSource, tree.hpp). Readers pull scalars and walk
// containers through it; the source produces the found-kind renderings, the syntax
// errors and the error positions of its kind of input. Operations return false once
// reading has failed; the first failure is kept in the source and ends the reading.
#pragma once

#include "quelm/common/serde/error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quelm_common::serde {

// A number classified exactly as written: integers that fit 64 bits keep their value
// (u64 for non-negative, i64 for negative); fractions, exponents, -0 and integers beyond
// the 64-bit ranges are floating point.
struct Number {
  enum class Type { u64, i64, f64 };
  Type type = Type::u64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  Found found() const {
    switch (type) {
      case Type::u64: return Found::of_u64(u);
      case Type::i64: return Found::of_i64(i);
      case Type::f64: break;
    }
    return Found::of_f64(f);
  }
};

struct ReadOptions {
  // Nesting limit for containers that are read or kept (not for skipped values): the
  // value as a whole counts as one level, and nesting deeper than the limit fails with
  // "recursion limit exceeded". 0 means no limit. Value trees are never limited.
  unsigned max_depth = 128;
  // Text members (strings read as texts, not kept generic values or member names) must
  // hold no NUL byte; one that does fails as data with "value contains a NUL byte". Set
  // for request bodies: a NUL can be in no stored text (PostgreSQL text cannot hold one)
  // and in no name a node knows.
  bool refuse_nul_in_texts = false;
};

class Source {
 public:
  enum class Form { object, array };
  enum class Step { item, end, error };
  enum class Peek { value, null, error };

  virtual ~Source() = default;
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  // ---- scalars: each reads one whole value or fails with "invalid type: ..., expected <expecting>"
  // True (Peek::null) when the value is null; the null is consumed. Otherwise nothing is consumed.
  virtual Peek take_null() = 0;
  virtual bool read_string(std::string& out, std::string_view expecting) = 0;
  virtual bool read_bool(bool& out, std::string_view expecting) = 0;
  virtual bool read_number(Number& out, std::string_view expecting) = 0;
  // Null only (the content of a unit variant).
  virtual bool read_unit(std::string_view expecting) = 0;
  // Any value, checked for well-formedness only; no depth limit.
  virtual bool skip_value() = 0;
  // Any value, kept (depth-limited when reading text).
  virtual bool read_any(nlohmann::json& out) = 0;

  // ---- containers
  // Opens an object or an array, as `accept` allows; anything else fails with the
  // expectation. Uses one nesting level until end_container.
  static constexpr unsigned accept_object = 1, accept_array = 2;
  virtual bool begin_container(Form& form, std::string_view expecting, unsigned accept) = 0;
  // Object members: the key (valid until the next call), then begin_member_value before
  // the value is read or skipped.
  virtual Step next_key(std::string_view& key) = 0;
  virtual bool begin_member_value() = 0;
  // Array elements.
  virtual Step next_element() = 0;
  // Closes the container after next_key/next_element gave Step::end.
  virtual bool end_container(Form form) = 0;
  // Closes the positional form of a record after its last member: further elements
  // fail (text: "trailing characters"; value trees: "invalid length N, expected fewer
  // elements in array").
  virtual bool end_record_array() = 0;

  // ---- enumerations: a string names a variant without content; a one-member object
  // names a variant with its content (then begin_member_value, the content and
  // end_variant). Other kinds fail as
  // the source's kind of input does.
  virtual bool begin_variant(std::string& name, bool& has_content) = 0;
  virtual bool end_variant() = 0;

  // Looks ahead, without consuming anything, for the string member `tag` of the object
  // that is the current value. Returns false on failure; `found` tells whether the tag is
  // there; a tag that is not a string fails with "invalid type: ..., expected variant identifier",
  // a tag given twice with "duplicate field `<tag>`".
  virtual bool peek_tag(std::string_view tag, bool& found, std::string& value) = 0;

  // ---- failures
  // A data failure at the reader's current place (after the value just read).
  void fail_data(std::string message) { fail(ErrorClass::data, std::move(message), false); }
  // A data failure of a record raised inside its container `form` (missing, duplicate
  // or unknown member, wrong length): text sources place it after the container's end
  // when that is next.
  void fail_record(std::string message, Form form);
  bool failed() const { return failed_; }
  const Error& error() const { return error_; }
  Error take_error() { return std::move(error_); }

  // ---- member path (kept by the readers; rendered only on failure)
  void push_member(std::string_view name);
  void push_index(std::size_t index);
  void pop() { --depth_; }

  // Scalar conversions: sources over configuration trees may accept texts for numbers
  // and similar; readers set `literal` where a record wants values taken as they are.
  bool literal() const { return literal_; }
  void set_literal(bool on) { literal_ = on; }

 protected:
  Source() = default;
  // Records the failure with the current path and the source's position.
  void fail(ErrorClass kind, std::string message, bool peeked, std::optional<Form> closing = std::nullopt);
  // Where the failure lies: `peeked` counts the byte under the cursor as consumed;
  // `closing` asks the text source to step over white space and that container's closer.
  virtual std::optional<Position> failure_position(bool peeked, std::optional<Form> closing) = 0;
  std::string render_path() const;

 private:
  struct Segment {
    bool is_index = false;
    std::size_t index = 0;
    std::string name;
  };
  std::vector<Segment> path_;
  std::size_t depth_ = 0;
  bool failed_ = false;
  bool literal_ = false;
  Error error_;
};

}  // namespace quelm_common::serde
