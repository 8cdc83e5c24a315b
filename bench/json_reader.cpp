// Reading a 2 MiB JSON body of records: our pull reader against nlohmann::json::parse
// followed by get<>, on the same input in the same run.
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUELM_BENCH=ON -DQUELM_TESTS=OFF
//   cmake --build build/bench --target bench_json_reader && build/bench/bench/bench_json_reader
#include "quelm/common/serde/record.hpp"
#include "quelm/common/serde/writer.hpp"

#include <nlohmann/json.hpp>

#include "best_of.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace serde = quelm_common::serde;

namespace bench {

// Builds one JSON body in memory and times two ways of turning it into a Page. make_body writes
// the text through serde::JsonWriter; main then reads it through the serde_record tables in one
// timed lambda and through the from_json overloads in the other. The key strings tie the three
// together, so a member added to a struct needs the same key in make_body, in its serde_record and
// in its from_json. Members held in std::optional are those that may be null in the body.
struct Disk {
  std::string mode;
  std::optional<std::uint32_t> index;
  std::optional<std::uint64_t> size;
  std::optional<std::string> path;
  std::optional<std::string> bus;
};
struct Limit {
  std::string kind;
  std::uint32_t value = 0;
};
struct Ve {
  std::string uuid;
  std::string name;
  std::string kind;
  std::uint32_t vcpus = 0;
  std::uint64_t memory = 0;
  std::optional<std::string> hostname;
  std::optional<std::string> description;
  std::vector<Disk> disks;
  std::optional<Limit> cpu_limit;
  std::vector<std::string> ips;
  std::optional<bool> start;
  double load = 0;
};
struct Page {
  std::vector<Ve> items;
  std::uint64_t count = 0;
};

// Pairs JSON keys with members for the pull reader. The tag argument picks the overload for a
// type, and the function-local static builds the table on the first call and returns the same one
// afterwards.
const serde::Record<Disk>& serde_record(serde::tag<Disk>) {
  static const serde::Record<Disk> r("Disk", {serde::field<&Disk::mode>("mode"), serde::field<&Disk::index>("index"),
                                              serde::field<&Disk::size>("size"), serde::field<&Disk::path>("path"),
                                              serde::field<&Disk::bus>("bus")});
  return r;
}
const serde::Record<Limit>& serde_record(serde::tag<Limit>) {
  static const serde::Record<Limit> r("Limit", {serde::field<&Limit::kind>("kind"), serde::field<&Limit::value>("value")});
  return r;
}
const serde::Record<Ve>& serde_record(serde::tag<Ve>) {
  static const serde::Record<Ve> r(
      "Ve", {serde::field<&Ve::uuid>("uuid"), serde::field<&Ve::name>("name"), serde::field<&Ve::kind>("kind"),
             serde::field<&Ve::vcpus>("vcpus"), serde::field<&Ve::memory>("memory"),
             serde::field<&Ve::hostname>("hostname"), serde::field<&Ve::description>("description"),
             serde::field<&Ve::disks>("disks"), serde::field<&Ve::cpu_limit>("cpu_limit"),
             serde::field<&Ve::ips>("ips"), serde::field<&Ve::start>("start"), serde::field<&Ve::load>("load")});
  return r;
}
const serde::Record<Page>& serde_record(serde::tag<Page>) {
  static const serde::Record<Page> r("Page", {serde::field<&Page::items>("items"), serde::field<&Page::count>("count")});
  return r;
}

// The same records through nlohmann's conversions.
template <class T>
void opt(const nlohmann::json& j, const char* key, std::optional<T>& out) {
  // A missing key and an explicit null both end as nullopt. The end test comes first because the
  // end iterator must not be dereferenced.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) out.reset();
  else out = it->get<T>();
}
// nlohmann finds these overloads by argument-dependent lookup, so they have to stay in the
// namespace of the structs. at() throws on a missing key, which makes mode required, while opt
// lets the other four be absent.
void from_json(const nlohmann::json& j, Disk& d) {
  j.at("mode").get_to(d.mode);
  opt(j, "index", d.index);
  opt(j, "size", d.size);
  opt(j, "path", d.path);
  opt(j, "bus", d.bus);
}
void from_json(const nlohmann::json& j, Limit& l) {
  j.at("kind").get_to(l.kind);
  j.at("value").get_to(l.value);
}
void from_json(const nlohmann::json& j, Ve& v) {
  j.at("uuid").get_to(v.uuid);
  j.at("name").get_to(v.name);
  j.at("kind").get_to(v.kind);
  j.at("vcpus").get_to(v.vcpus);
  j.at("memory").get_to(v.memory);
  opt(j, "hostname", v.hostname);
  opt(j, "description", v.description);
  j.at("disks").get_to(v.disks);
  opt(j, "cpu_limit", v.cpu_limit);
  j.at("ips").get_to(v.ips);
  opt(j, "start", v.start);
  j.at("load").get_to(v.load);
}
void from_json(const nlohmann::json& j, Page& p) {
  j.at("items").get_to(p.items);
  j.at("count").get_to(p.count);
}

std::string make_body(std::size_t target) {
  std::string out;
  serde::JsonWriter w(out);
  w.begin_object();
  w.key("items");
  w.begin_array();
  std::size_t n = 0;
  // The size is tested before each record, so the body passes target by up to one record plus the
  // closing text.
  while (out.size() < target) {
    char uuid[40];
    // Eight hex digits of n and the 28-character tail make 36 characters, which fit the buffer
    // with the terminator; record 10 starts with 0000000a.
    std::snprintf(uuid, sizeof uuid, "%08zx-7779-43b9-832e-2c6c683f41c6", n);
    w.begin_object();
    w.member("uuid", std::string(uuid));
    // The quotes and the backslash must be escaped in JSON, as must the newline in description, so
    // both readers have escapes to undo.
    w.member("name", "ve-" + std::to_string(n) + " \"web\" front\\end");
    w.member("kind", std::string(n % 3 ? "VM" : "CT"));
    w.member("vcpus", static_cast<std::uint32_t>(1 + n % 16));
    w.member("memory", static_cast<std::uint64_t>(1024ull * 1024 * 1024 * (1 + n % 64)));
    w.member("hostname", n % 4 ? std::optional<std::string>("host-" + std::to_string(n) + ".example.org") : std::nullopt);
    w.member("description", std::optional<std::string>("Serves the ünïcode café\nsecond line"));
    w.key("disks");
    w.begin_array();
    // Record 5 gets 1 + 5 % 3 = 3 disks, of which only disk 1 has a bus.
    for (std::size_t d = 0; d < 1 + n % 3; ++d) {
      w.begin_object();
      w.member("mode", std::string(d ? "IMAGE" : "DEVICE"));
      w.member("index", std::optional<std::uint32_t>(static_cast<std::uint32_t>(d)));
      w.member("size", std::optional<std::uint64_t>(10737418240ull * (d + 1)));
      w.member("path", std::optional<std::string>("/var/lib/ve/disk" + std::to_string(d) + ".img"));
      w.member("bus", d % 2 ? std::optional<std::string>("VIRTIO") : std::nullopt);
      w.end_object();
    }
    w.end_array();
    w.key("cpu_limit");
    // The key is already written, so each branch must write exactly one value: an object for odd
    // records, null for even ones.
    if (n % 2) {
      w.begin_object();
      w.member("kind", std::string("MHZ"));
      w.member("value", static_cast<std::uint32_t>(500 + n));
      w.end_object();
    } else {
      w.null();
    }
    w.member("ips", std::vector<std::string>{"10.0.0." + std::to_string(n % 250), "fd00::" + std::to_string(n % 999)});
    w.member("start", std::optional<bool>(n % 2 == 0));
    w.member("load", 0.25 * static_cast<double>(n % 17));
    w.end_object();
    ++n;
  }
  w.end_array();
  // The count comes last because the number of records is known only once the size is reached.
  w.member("count", static_cast<std::uint64_t>(n));
  w.end_object();
  return out;
}

}  // namespace bench

int main() {
  std::string body = bench::make_body(2 * 1024 * 1024);
  std::size_t ours_count = 0, theirs_count = 0;
  const int runs = 15;
  double ours = bench::best_ms(runs, [&] {
    auto page = serde::from_json_text<bench::Page>(body);
    if (!page) {
      std::fprintf(stderr, "read failed: %s\n", page.error().text().c_str());
      std::exit(1);
    }
    ours_count = page->items.size();
  });
  double theirs = bench::best_ms(runs, [&] {
    // Builds a full json tree and then converts it, both inside the timed part. Failures arrive as
    // exceptions, not as an error value.
    auto page = nlohmann::json::parse(body).get<bench::Page>();
    theirs_count = page.items.size();
  });
  // Only the number of items is compared between the two readers, not the contents of the records.
  if (ours_count != theirs_count) {
    std::fprintf(stderr, "record counts differ: %zu vs %zu\n", ours_count, theirs_count);
    return 1;
  }
  std::printf("body: %zu bytes, %zu records, best of %d runs\n", body.size(), ours_count, runs);
  // Bytes per millisecond divided by 1048.576 gives MiB per second: 2097152 bytes in 4 ms is 500.
  std::printf("serde pull reader:              %8.2f ms  (%.0f MiB/s)\n", ours, body.size() / ours / 1048.576);
  std::printf("nlohmann::json::parse + get<>:  %8.2f ms  (%.0f MiB/s)\n", theirs, body.size() / theirs / 1048.576);
  std::printf("ratio (nlohmann time / ours):   %8.2f\n", theirs / ours);
  return 0;
}
