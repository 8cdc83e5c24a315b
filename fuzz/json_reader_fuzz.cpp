// Feeds arbitrary bytes to the JSON reader: as a record with every kind of member (also
// with the request bodies' rule against NUL bytes in texts), as a kept generic value, and
// through the writer back into the reader, which must give the same value again.
#include "quelm/common/serde/convert.hpp"
#include "quelm/common/serde/record.hpp"
#include "quelm/common/serde/writer.hpp"

#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <variant>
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

struct Tcp {
  std::string address;
  std::uint16_t port = 0;
};
const serde::Record<Tcp>& serde_record(serde::tag<Tcp>) {
  static const serde::Record<Tcp> r("Tcp", {serde::field<&Tcp::address>("address"), serde::field<&Tcp::port>("port")},
                                    serde::RecordOptions<Tcp>().reject_unknown());
  return r;
}
struct Inherited {};
using Listener = std::variant<Inherited, Tcp>;
struct Lost {};
using Outcome = std::variant<Lost, std::string, Entry>;

}  // namespace fuzz

namespace fuzz {

const serde::TaggedEnum<Listener>& serde_enum(serde::tag<Listener>) {
  static const serde::TaggedEnum<Listener> e("Listener", "type", {{"tcp", serde::tagged_record<Listener, Tcp>}},
                                             serde::tagged_unit<Listener, Inherited>);
  return e;
}
const serde::VariantEnum<Outcome>& serde_enum(serde::tag<Outcome>) {
  static const serde::VariantEnum<Outcome> e{{"Lost", nullptr, Lost{}},
                                             {"Error", serde::content<Outcome, std::string>, {}},
                                             {"Entry", serde::content<Outcome, Entry>, {}}};
  return e;
}

struct Body {
  std::optional<Listener> listener;
  std::optional<std::vector<Outcome>> outcomes;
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
       serde::field<&Body::labels>("labels"), serde::field<&Body::listener>("listener"),
       serde::field<&Body::outcomes>("outcomes")},
      serde::RecordOptions<Body>().keep_unknown(&Body::extra).no_array_form());
  return r;
}

// Whether a text member of the body (not a map key or a kept generic value) holds a NUL.
bool has_nul_text(const Body& body) {
  auto nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  if (nul(body.name)) return true;
  if (body.listener)
    if (const auto* tcp = std::get_if<Tcp>(&*body.listener); tcp && nul(tcp->address)) return true;
  if (body.outcomes)
    for (const auto& o : *body.outcomes)
      if (const auto* s = std::get_if<std::string>(&o); s && nul(*s)) return true;
  return false;
}

}  // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto body = serde::from_json_text<fuzz::Body>(text);
  if (!body) (void)body.error().text();

  // Read as a request body is: what it takes reads without the rule too and holds no NUL in
  // a text member; what it refuses and the plain read does not is refused for that NUL.
  serde::ReadOptions request_body;
  request_body.refuse_nul_in_texts = true;
  auto checked = serde::from_json_text<fuzz::Body>(text, request_body);
  if (checked && (!body || fuzz::has_nul_text(*checked))) std::abort();
  if (!checked) {
    const bool for_nul = checked.error().message == serde::msg::nul_byte && checked.error().is_data();
    if (body && !for_nul) std::abort();
    if (!body && !for_nul && checked.error().text() != body.error().text()) std::abort();
  }

  auto value = serde::from_json_text<nlohmann::json>(text);
  // The same text through nlohmann's parser: a value we read, it reads equal; a value it
  // reads, we read too, unless it nests beyond our limit, starts with a byte-order mark
  // or holds a NUL byte (which nlohmann takes for the end of the input).
  auto theirs = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (value) {
    if (theirs.is_discarded() || theirs != *value) std::abort();
  } else if (!theirs.is_discarded()) {
    bool bom = text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF";
    bool nul = text.find('\0') != std::string_view::npos;
    if (value.error().message != "recursion limit exceeded" && !bom && !nul) std::abort();
  }
  if (!value) {
    (void)value.error().text();
    return 0;
  }
  // A value read is written and read again unchanged (the writer uses the shortest form
  // of a float that reads back to the same double).
  std::string written = serde::to_json_text(*value);
  auto again = serde::from_json_text<nlohmann::json>(written);
  if (!again || *again != *value) std::abort();
  // What reads from the text reads from the parsed tree as well, also with the
  // conversions of configuration sources.
  auto tree_body = serde::from_json_value<fuzz::Body>(*value);
  if (body && !tree_body) std::abort();
  serde::ConvertingTreeSource<nlohmann::json> converting(*value);
  auto converted = serde::read_from<fuzz::Body>(converting);
  if (!converted) (void)converted.error().text();
  return 0;
}
