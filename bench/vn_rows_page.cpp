// The work of one VN list page with tasks above the database: 50 VN rows and the RUNNING
// tasks of five of them, in PostgreSQL's text form (as the VN list benchmark stores them),
// read into models, then written as the VnsResponse body, each step timed on its own and
// both together. Prints microseconds per page.
//   cmake --build build/bench --target bench_vn_rows_page && build/bench/bench/bench_vn_rows_page [PAGES]
// PAGES (2000 unless given) pages make one timing; a small count suits a run under callgrind.
#include "api/schema/vn.hpp"
#include "db/model/durable_task.hpp"
#include "db/model/vn.hpp"
#include "db/repository/sql.hpp"
#include "db/repository/vn.hpp"

#include "best_of.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace db = quelm_controller::db;
namespace schema = quelm_controller::api::schema;

namespace {

constexpr int kRows = 50;
constexpr int kTasks = 5;  // on the first VNs of the page, one each
constexpr int kDefaultPages = 2000;

db::Rows text_rows(std::vector<std::string> names, const std::vector<std::vector<std::string>>& rows) {
    db::Rows out(db::Backend::Postgres, std::move(names));
    for (const auto& texts : rows) {
        out.add_row();
        for (std::size_t c = 0; c < texts.size(); ++c)
            if (texts[c] != "NULL") out.set_bytes(c, db::Cell::Type::Text, texts[c].data(), texts[c].size());
    }
    return out;
}

std::string node_of(int i) { return "node-0" + std::to_string(10 + i); }

db::Rows vn_rows() {
    std::vector<std::string> names;
    for (const auto& c : db::model::vn::columns()) names.emplace_back(c.str());
    std::vector<std::vector<std::string>> rows;
    for (int i = 0; i < kRows; ++i)
        rows.push_back({std::to_string(50010 + i), "vn-0500", "bench network", node_of(i), "52:54:00:12:34:56", "br0",
                        "10.0.0.1", "fd00::1", "10.0.0.10-10.0.0.200", "", "255.255.255.0", "64",
                        std::to_string((50010 + i) % 4095), "t", "t", "f", "f", "2026-12-16 14:50:07.040912+00",
                        "2026-12-16 14:51:00.5+00"});
    return text_rows(std::move(names), rows);
}

db::Rows task_rows() {
    const std::vector<std::string> names = {"instance_uuid", "task_name",      "task_data",     "status",
                                            "result",        "node_id",        "resource_id",   "operation_type",
                                            "resource_type", "created_at",     "updated_at",    "completed_at",
                                            "message"};
    std::vector<std::vector<std::string>> rows;
    for (int i = 0; i < kTasks; ++i)
        rows.push_back({"3f0c7a52-6f0e-4b8e-9d2a-5c1b7e0a9d" + std::to_string(10 + i), "CreateVnTask",
                        R"({"type": "CreateVnTask_28ff2574-fff7-45fc-8205-f68c5387cc23", "value": {"node_id": ")" +
                            node_of(i) +
                            R"(", "request": {"kind": "BRIDGED", "name": "vn-0500", "vlan_tag": 0, "bound_mac": "", )"
                            R"("description": ""}}})",
                        "RUNNING", "NULL", node_of(i), "vn-0500", "create", "vn", "2026-12-16 14:52:10.123456+00",
                        "2026-12-16 14:52:10.123456+00", "NULL", "NULL"});
    return text_rows(names, rows);
}

}  // namespace

int main(int argc, char** argv) {
    const int pages = argc > 1 ? std::max(1, std::atoi(argv[1])) : kDefaultPages;
    const db::Rows vns = vn_rows();
    const db::Rows tasks = task_rows();
    auto read = [&] {
        auto models = db::repository::sql::read_all<db::model::vn::Model>(vns);
        auto task_models = db::repository::sql::read_all<db::model::durable_task::Model>(tasks);
        std::vector<db::repository::vn::WithTasks> page;
        page.reserve(models->size());
        for (std::size_t i = 0; i < models->size(); ++i) {
            page.push_back({std::move((*models)[i]), {}});
            if (i < task_models->size()) page.back().tasks.push_back(std::move((*task_models)[i]));
        }
        return page;
    };
    bench::time_page(std::to_string(kRows) + " rows and " + std::to_string(kTasks) + " tasks", pages, read,
                     [](auto page) { return schema::vns_page_text(std::move(page), std::nullopt); });
}
