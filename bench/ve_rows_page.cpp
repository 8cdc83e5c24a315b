// The work of one VE list page above the database: 50 result rows in PostgreSQL's text form
// (as the VE list benchmark stores them) read into VE models, then written as the VesResponse
// body, each step timed on its own and both together. Prints microseconds per page.
//   cmake --build build/bench --target bench_ve_rows_page && build/bench/bench/bench_ve_rows_page
#include "api/schema/ve.hpp"
#include "db/model/ve.hpp"
#include "db/repository/sql.hpp"

#include "best_of.hpp"

#include <string>
#include <vector>

namespace db = quelm_controller::db;
namespace schema = quelm_controller::api::schema;

namespace {

constexpr int kRows = 50;
constexpr int kPages = 2000;

db::Rows page_rows() {
    std::vector<std::string> names;
    for (const auto& c : db::model::ve::columns()) names.emplace_back(c.str());
    db::Rows rows(db::Backend::Postgres, names);
    for (int i = 0; i < kRows; ++i) {
        const std::string n = std::to_string(100000 + i);
        const std::vector<std::string> texts = {
            n,
            "node-" + std::to_string(i % 10),
            "8071e8a5-80ff-417c-8c57-d95c5a" + n,
            "ve-" + n,
            i % 3 ? "VM" : "CT",
            "RUNNING",
            std::to_string(1 + i % 16),
            std::to_string(1073741824LL * (1 + i % 8)),
            R"([{"bus":"VIRTIO","id":"disk0","index":0,"mode":"IMAGE","path":"/vz/private/harddisk.hdd","size":68719476736}])",
            "[]",
            R"([{"id":"net0","ips":["10.0.0.12/24"],"mac":"00:1C:42:AB:CD:EF","mode":"BRIDGED","network_id":"Bridged"}])",
            "f",
            "host-" + n,
            "bench VE",
            "ubuntu",
            R"({"autostart":"ENABLED","cpu_hotplug":true})",
            "2026-12-16 14:50:07.040912+00",
            "2026-12-16 14:51:00.5+00",
        };
        rows.add_row();
        for (std::size_t c = 0; c < std::size(texts); ++c)
            rows.set_bytes(c, db::Cell::Type::Text, texts[c].data(), texts[c].size());
    }
    return rows;
}

}  // namespace

int main() {
    const db::Rows rows = page_rows();
    bench::time_page(
        std::to_string(kRows) + " rows", kPages,
        [&] { return std::move(*db::repository::sql::read_all<db::model::ve::Model>(rows)); },
        [](auto models) { return schema::ves_page_text(std::move(models), std::nullopt); });
}
