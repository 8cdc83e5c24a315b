// One VE list page of 200 stored rows, each with realistic devices and extra settings and
// two running tasks, written as the VesResponse body: through the API records and their
// streaming writer, against building the same page as a nlohmann::json value and dumping
// it. Both start from the same rows in the same run.
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUELM_BENCH=ON -DQUELM_TESTS=OFF
//   cmake --build build/bench --target bench_ve_page && build/bench/bench/bench_ve_page
#include "api/schema/ve.hpp"
#include "db/repository/ve.hpp"
#include "quelm/common/datetime.hpp"
#include "quelm/common/uuid.hpp"

#include <nlohmann/json.hpp>

#include "best_of.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace schema = quelm_controller::api::schema;
namespace db = quelm_controller::db;
using nlohmann::json;

namespace {

constexpr int kRows = 200;

// A row as a node report leaves it, with the tasks the page query attaches.
db::repository::ve::WithTasks stored_row(int i) {
    db::repository::ve::WithTasks out;
    auto& m = out.ve;
    m.id = i;
    m.node_id = "node-" + std::to_string(i % 4);
    m.uuid = quelm_common::uuid::Uuid::new_v4().to_string();
    m.name = "web-" + std::to_string(i);
    m.kind = i % 3 ? "VM" : "CT";
    m.state = "RUNNING";
    m.vcpus = 4;
    m.memory = 8589934592;
    m.disks = quelm_common::serde::RawJson(json::parse(R"([{"id":"disk0","mode":"IMAGE","path":"/vz/vmprivate/web/harddisk.hdd","size":68719476736,
        "bus":"VIRTIO","index":0},{"id":"disk1","mode":"DEVICE","path":"/dev/sdb","size":1099511627776,"bus":"SCSI",
        "index":1}])"));
    m.cdroms = quelm_common::serde::RawJson(json::parse(R"([{"id":"cdrom0","mode":"IMAGE","path":"/iso/ubuntu-24.04.iso","index":0}])"));
    m.ifaces = quelm_common::serde::RawJson(json::parse(R"([{"id":"net0","mode":"BRIDGED","network_id":"Bridged","mac":"00:1C:42:AB:CD:EF",
        "ips":["10.0.0.12/24","fe80::21c:42ff:feab:cdef/64"],"gateway":"10.0.0.1","nameservers":["10.0.0.2"],
        "searchdomains":["example.internal"],"dhcp_v4":false,"dhcp_v6":true}])"));
    m.hostname = "web-" + std::to_string(i) + ".example.internal";
    m.description = "Web front end " + std::to_string(i);
    m.os_distro = "ubuntu";
    m.extra = quelm_common::serde::RawJson(json::parse(R"({"autostart":"ENABLED","cpu_limit":{"kind":"MHZ","value":2400},
        "mem_guarantee":{"kind":"PERCENT","value":50},"cpu_hotplug":true,"mem_hotplug":false,"io_limit":104857600,
        "iops_limit":5000,"video_memory":null,"startup_delay":null,"shutdown_timeout":null,"io_priority":null,
        "efi_boot":true,"description":"Web front end"})"));
    m.created_at = quelm_common::datetime::parse_rfc3339("2025-07-30T09:05:07.0409Z").value();
    m.updated_at = quelm_common::datetime::parse_rfc3339("2025-07-31T10:00:00.5Z").value();
    for (int t = 0; t < 2; ++t) {
        db::model::durable_task::Model task;
        task.instance_uuid = quelm_common::uuid::Uuid::new_v4();
        task.task_name = "StartVeTask";
        task.task_data = json{{"type", "StartVeTask"}, {"value", {{"node_id", m.node_id}, {"ve", {{"uuid", m.uuid}}}}}};
        task.status = db::model::durable_task::TaskStatus::RUNNING;
        task.node_id = m.node_id;
        task.resource_id = m.uuid;
        task.operation_type = t ? db::model::durable_task::OperationType::start
                                : db::model::durable_task::OperationType::change;
        task.created_at = m.created_at;
        task.updated_at = m.updated_at;
        out.tasks.push_back(std::move(task));
    }
    return out;
}

// The page as the list endpoint builds it: each row the repository handed over, and its
// tasks, turned into records.
schema::VesResponse page_of(std::vector<db::repository::ve::WithTasks> rows) {
    schema::VesResponse page;
    page.ves.reserve(rows.size());
    for (auto& row : rows) {
        schema::VeWithTasks item{schema::VirtualEnvironment::from(std::move(row.ve)),
                                 std::vector<schema::TaskResponse>{}};
        for (auto& task : row.tasks) item.tasks->push_back(schema::TaskResponse::from(std::move(task)));
        page.ves.push_back(std::move(item));
    }
    schema::ListMeta meta;
    meta.limit = kRows;
    meta.sort = {{quelm_controller::api::field::Field::uuid, schema::SortDirection::asc},
                 {quelm_controller::api::field::Field::node_id, schema::SortDirection::asc}};
    page.meta = meta;
    return page;
}

json optional_value(const auto& v) { return v ? json(*v) : json(nullptr); }

json limit_value(const auto& limit) {
    return limit ? json{{"kind", limit->kind}, {"value", limit->value}} : json(nullptr);
}

// The same page as a generic value (members sorted by name; the second "description" of
// the record cannot stand beside the first in a generic object, so the extra's wins).
json generic_page(const schema::VesResponse& page) {
    json ves = json::array();
    for (const auto& item : page.ves) {
        const auto& ve = item.ve;
        const auto& e = ve.extra;
        json v = {{"uuid", ve.uuid},
                  {"name", ve.name},
                  {"kind", ve.kind},
                  {"state", ve.state},
                  {"vcpus", ve.vcpus},
                  {"memory", ve.memory},
                  {"node_id", ve.node_id},
                  {"disks", ve.disks.value()},
                  {"cdroms", ve.cdroms.value()},
                  {"ifaces", ve.ifaces.value()},
                  {"is_template", ve.is_template},
                  {"hostname", ve.hostname},
                  {"description", ve.description},
                  {"os_distro", ve.os_distro},
                  {"autostart", optional_value(e.autostart)},
                  {"autostop", optional_value(e.autostop)},
                  {"cpu_limit", limit_value(e.cpu_limit)},
                  {"mem_guarantee", limit_value(e.mem_guarantee)},
                  {"cpu_hotplug", optional_value(e.cpu_hotplug)},
                  {"mem_hotplug", optional_value(e.mem_hotplug)},
                  {"io_priority", optional_value(e.io_priority)},
                  {"io_limit", optional_value(e.io_limit)},
                  {"iops_limit", optional_value(e.iops_limit)},
                  {"efi_boot", optional_value(e.efi_boot)},
                  {"nested_virt", optional_value(e.nested_virt)},
                  {"boot_device_menu", optional_value(e.boot_device_menu)},
                  {"created_at", quelm_common::datetime::format_millis_utc(ve.created_at)},
                  {"updated_at", quelm_common::datetime::format_millis_utc(ve.updated_at)}};
        v["description"] = optional_value(e.description);
        json tasks = json::array();
        for (const auto& t : *item.tasks) tasks.push_back(schema::to_json_value(t));
        v["tasks"] = std::move(tasks);
        ves.push_back(std::move(v));
    }
    json sort = json::array();
    for (const auto& s : page.meta->sort)
        sort.push_back({{"field", quelm_controller::api::field::key(s.field)}, {"direction", schema::text(s.direction)}});
    json meta = {{"limit", page.meta->limit}, {"count", nullptr}, {"cursor", nullptr}, {"sort", std::move(sort)}};
    return json{{"ves", std::move(ves)}, {"meta", std::move(meta)}};
}

}  // namespace

int main() {
    std::vector<db::repository::ve::WithTasks> rows;
    for (int i = 0; i < kRows; ++i) rows.push_back(stored_row(i));
    constexpr int runs = 50;
    // Each run takes over rows of its own, as a handler takes the repository's page; the
    // copies are made before the clock starts.
    auto fresh = [&] { return std::vector<std::vector<db::repository::ve::WithTasks>>(runs, rows); };
    std::size_t ours_bytes = 0, theirs_bytes = 0;
    auto ours_rows = fresh();
    double ours = bench::best_ms(runs, [&, i = 0]() mutable {
        ours_bytes = schema::to_json_text(page_of(std::move(ours_rows[i++]))).size();
    });
    auto theirs_rows = fresh();
    double theirs = bench::best_ms(runs, [&, i = 0]() mutable {
        theirs_bytes = generic_page(page_of(std::move(theirs_rows[i++]))).dump().size();
    });
    // The part that differs: writing records already built.
    const auto built = page_of(rows);
    double ours_write = bench::best_ms(runs, [&] { ours_bytes = schema::to_json_text(built).size(); });
    double theirs_write = bench::best_ms(runs, [&] { theirs_bytes = generic_page(built).dump().size(); });
    std::printf("%d rows, 2 tasks each, best of %d runs\n", kRows, runs);
    std::printf("rows to body:    records + writer %.3f ms (%zu bytes), nlohmann value + dump %.3f ms (%zu bytes): %.2fx\n",
                ours, ours_bytes, theirs, theirs_bytes, theirs / ours);
    std::printf("records to body: writer %.3f ms, nlohmann value + dump %.3f ms: %.2fx\n", ours_write, theirs_write,
                theirs_write / ours_write);
    return 0;
}
