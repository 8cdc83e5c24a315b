// Small records that exercise every reader feature; shared by the serde tests.
#pragma once

#include "quelm/common/serde/record.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace serde_fixture {

namespace serde = quelm_common::serde;

enum class Autostart { enabled, disabled, automatic };
enum class Autostop { stop, suspend };

// The tag's type argument lives in this namespace, so an unqualified call with the tag finds this
// overload by argument-dependent lookup. The table is built on the first call and shared
// afterwards.
inline const serde::UnitEnum<Autostart>& serde_enum(serde::tag<Autostart>) {
  // Names match by exact case, and their order here is the order in which an unknown variant's
  // message lists them.
  static const serde::UnitEnum<Autostart> e{
      {"ENABLED", Autostart::enabled}, {"DISABLED", Autostart::disabled}, {"AUTO", Autostart::automatic}};
  return e;
}
inline const serde::UnitEnum<Autostop>& serde_enum(serde::tag<Autostop>) {
  static const serde::UnitEnum<Autostop> e{{"STOP", Autostop::stop}, {"SUSPEND", Autostop::suspend}};
  return e;
}

struct Disk {
  std::string mode;
  std::optional<std::uint32_t> index;
  std::optional<std::uint64_t> size;
  std::optional<std::string> path;
  std::optional<std::string> bus;
  friend bool operator==(const Disk&, const Disk&) = default;
};
inline const serde::Record<Disk>& serde_record(serde::tag<Disk>) {
  // The order of the fields is also the order of the array form: ["IMAGE",null,5,null,"SCSI"] sets
  // mode, size and bus. An array needs all five elements, even though four members are optional;
  // ["IMAGE"] fails with invalid length 1.
  static const serde::Record<Disk> r("Disk", {
                                                 serde::field<&Disk::mode>("mode"),
                                                 serde::field<&Disk::index>("index"),
                                                 serde::field<&Disk::size>("size"),
                                                 serde::field<&Disk::path>("path"),
                                                 serde::field<&Disk::bus>("bus"),
                                             });
  return r;
}

struct Limit {
  std::string kind;
  std::uint32_t value = 0;
  friend bool operator==(const Limit&, const Limit&) = default;
};
inline const serde::Record<Limit>& serde_record(serde::tag<Limit>) {
  // Both members are required. As an array, ["MHZ",1000] gives kind MHZ and value 1000.
  static const serde::Record<Limit> r("Limit", {serde::field<&Limit::kind>("kind"), serde::field<&Limit::value>("value")});
  return r;
}

// A request body: object form only, undeclared members kept.
struct Body {
  std::optional<std::string> uuid;
  std::string name;
  std::string kind;
  std::optional<std::vector<Disk>> disks;
  // The initializer does not make the member optional: a body without `vcpus` still fails with a
  // missing field. That takes Presence::defaulted, as in Strict, or a std::optional type.
  std::uint32_t vcpus = 0;
  std::uint64_t memory = 0;
  std::optional<Limit> cpu_limit;
  std::optional<std::string> hostname;
  std::optional<Autostart> autostart;
  std::optional<Autostop> autostop;
  std::optional<bool> start;
  // Receives the undeclared members by their exact names, so `Name` ends up here and not in name.
  // When such a member is repeated, the last value stays.
  std::map<std::string, nlohmann::json> extra;
};
inline const serde::Record<Body>& serde_record(serde::tag<Body>) {
  // The first absent required member in this order is the one reported: with name and kind given,
  // the message names `vcpus`.
  static const serde::Record<Body> r("Body",
                                     {
                                         serde::field<&Body::uuid>("uuid"),
                                         serde::field<&Body::name>("name"),
                                         serde::field<&Body::kind>("kind"),
                                         serde::field<&Body::disks>("disks"),
                                         serde::field<&Body::vcpus>("vcpus"),
                                         serde::field<&Body::memory>("memory"),
                                         serde::field<&Body::cpu_limit>("cpu_limit"),
                                         serde::field<&Body::hostname>("hostname"),
                                         serde::field<&Body::autostart>("autostart"),
                                         serde::field<&Body::autostop>("autostop"),
                                         serde::field<&Body::start>("start"),
                                     },
                                     serde::RecordOptions<Body>().keep_unknown(&Body::extra).no_array_form());
  return r;
}

struct Stop {
  std::optional<bool> force;
};
inline const serde::Record<Stop>& serde_record(serde::tag<Stop>) {
  // With a single member, [true] reads and [] fails. The message then says 1 element, not
  // elements.
  static const serde::Record<Stop> r("Stop", {serde::field<&Stop::force>("force")});
  return r;
}

// A record without members: any object, or the empty array.
struct Empty {};
inline const serde::Record<Empty>& serde_record(serde::tag<Empty>) {
  // No option is given here, so undeclared members are skipped, whatever values they hold.
  static const serde::Record<Empty> r("Empty", {});
  return r;
}

// Undeclared members rejected; `b` has a default; `n` must not be zero.
struct Strict {
  std::string a;
  // Kept when the member is absent, because the record declares it as defaulted.
  std::uint64_t b = 30;
  std::uint64_t n = 1;
};
inline const serde::Record<Strict>& serde_record(serde::tag<Strict>) {
  // Defaulted members may also be left off the end of the array form: ["x"] reads as a = x, b =
  // 30, n = 1, while [] fails because `a` is required. A given n of 0 is refused by
  // read_nonzero_u64.
  static const serde::Record<Strict> r("Strict",
                                       {
                                           serde::field<&Strict::a>("a"),
                                           serde::field<&Strict::b>("b", serde::Presence::defaulted),
                                           serde::field<&Strict::n, serde::read_nonzero_u64>("n",
                                                                                            serde::Presence::defaulted),
                                       },
                                       serde::RecordOptions<Strict>().reject_unknown());
  return r;
}

}  // namespace serde_fixture

namespace serde_fixture {

// An enumeration whose variants carry content (a stored failure).
struct Aborted {
  friend bool operator==(const Aborted&, const Aborted&) = default;
};
using Failure = std::variant<Aborted, std::string>;

// An internally tagged enumeration (a listener setting).
struct Tcp {
  std::string address;
  // The type sets the range: 65536 is reported as an invalid value for u16.
  std::uint16_t port = 0;
  friend bool operator==(const Tcp&, const Tcp&) = default;
};
inline const serde::Record<Tcp>& serde_record(serde::tag<Tcp>) {
  // The text given to expecting_text stands in for the usual `struct Tcp` in messages, so a short
  // array is reported against `struct variant Listener::Tcp with 2 elements`.
  static const serde::Record<Tcp> r(
      "Tcp", {serde::field<&Tcp::address>("address"), serde::field<&Tcp::port>("port")},
      serde::RecordOptions<Tcp>().reject_unknown().expecting_text("struct variant Listener::Tcp"));
  return r;
}
struct Inherited {
  friend bool operator==(const Inherited&, const Inherited&) = default;
};
// The outcome for a tag that is neither `tcp` nor `inherited`, such as `TCP`; an unknown tag is
// therefore no error.
struct NoListener {
  friend bool operator==(const NoListener&, const NoListener&) = default;
};
using Listener = std::variant<Inherited, Tcp, NoListener>;

struct Settings {
  Failure failure;
  Listener listener;
};

}  // namespace serde_fixture

namespace serde_fixture {

inline const serde::VariantEnum<Failure>& serde_enum(serde::tag<Failure>) {
  // Aborted carries no content and has no content reader, so the ready value beside it is the
  // result. Error needs a string, as in {"Error":"x"}; the bare text "Error" is refused.
  static const serde::VariantEnum<Failure> e{{"Aborted", nullptr, Aborted{}},
                                             {"Error", serde::content<Failure, std::string>, {}}};
  return e;
}
inline const serde::TaggedEnum<Listener>& serde_enum(serde::tag<Listener>) {
  // The last argument is the fallback for tags that the list does not name. Unit variants skip the
  // object's other members, while tcp reads them through Tcp's strict record.
  static const serde::TaggedEnum<Listener> e("Listener", "type",
                                             {{"tcp", serde::tagged_record<Listener, Tcp>},
                                              {"inherited", serde::tagged_unit<Listener, Inherited>}},
                                             serde::tagged_unit<Listener, NoListener>);
  return e;
}

}  // namespace serde_fixture

namespace serde_fixture {

// Settings read with the conversions of configuration sources.
struct Settings2 {
  std::uint64_t interval = 30;
  std::uint32_t connections = 1;
  bool enabled = false;
  std::string label;
  std::uint64_t check = 30;
  // Being optional, it may be absent without Presence::defaulted.
  std::optional<Listener> listener;
};
inline const serde::Record<Settings2>& serde_record(serde::tag<Settings2>) {
  // The nonzero check on `check` sees the converted number, so the text "0" is refused just like
  // 0.
  static const serde::Record<Settings2> r(
      "Settings2",
      {
          serde::field<&Settings2::interval>("interval", serde::Presence::defaulted),
          serde::field<&Settings2::connections>("connections", serde::Presence::defaulted),
          serde::field<&Settings2::enabled>("enabled", serde::Presence::defaulted),
          serde::field<&Settings2::label>("label", serde::Presence::defaulted),
          serde::field<&Settings2::check, serde::read_nonzero_u64>("check", serde::Presence::defaulted),
          serde::field<&Settings2::listener>("listener"),
      },
      serde::RecordOptions<Settings2>().reject_unknown());
  return r;
}

}  // namespace serde_fixture
