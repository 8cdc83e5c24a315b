// Feeds arbitrary bytes to the JSON reader: as a record with every kind of member, as a
// kept generic value, and through the writer back into the reader, which must give the
// same value again.
#include "quelm/common/serde/record.hpp"
#include "quelm/common/serde/writer.hpp"

#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace serde = quelm_common::serde;

namespace fuzz {

enum class Mode { image, device };
const serde::UnitEnum<Mode>& serde_enum(serde::tag<Mode>) {
  static const serde::UnitEnum<Mode> e{{"IMAGE", Mode::image}, {"DEVICE", Mode::device}};
  return e;
}

struct Entry {
  Mode mode = Mode::image;
  std::optional<std::uint32_t> index;
  std::optional<std::int64_t> delta;
};
const serde::Record<Entry>& serde_record(serde::tag<Entry>) {
  static const serde::Record<Entry> r("Entry", {serde::field<&Entry::mode>("mode"), serde::field<&Entry::index>("index"),
                                                serde::field<&Entry::delta>("delta")});
  return r;
}

struct Body {
  std::string name;
  std::optional<std::uint64_t> size;
  std::optional<double> ratio;
  std::optional<bool> flag;
  std::optional<std::vector<Entry>> entries;
  std::optional<std::map<std::string, std::uint16_t>> labels;
  std::map<std::string, nlohmann::json> extra;
};
const serde::Record<Body>& serde_record(serde::tag<Body>) {
  static const serde::Record<Body> r(
      "Body",
      {serde::field<&Body::name>("name"), serde::field<&Body::size>("size"), serde::field<&Body::ratio>("ratio"),
       serde::field<&Body::flag>("flag"), serde::field<&Body::entries>("entries"),
       serde::field<&Body::labels>("labels")},
      serde::RecordOptions<Body>().keep_unknown(&Body::extra).no_array_form());
  return r;
}

}  // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto body = serde::from_json_text<fuzz::Body>(text);
  if (!body) (void)body.error().text();

  auto value = serde::from_json_text<nlohmann::json>(text);
  if (!value) {
    (void)value.error().text();
    return 0;
  }
  // A value read is written and read again unchanged (floats may lose nothing: the
  // writer uses the shortest form that reads back to the same double).
  std::string written = serde::to_json_text(*value);
  auto again = serde::from_json_text<nlohmann::json>(written);
  if (!again || *again != *value) std::abort();
  auto tree_body = serde::from_json_value<fuzz::Body>(*value);
  if (body.has_value() != tree_body.has_value() && body.has_value()) std::abort();
  return 0;
}
