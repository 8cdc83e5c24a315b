/*
 * Turns VE and VE template rows into the JSON bodies of the API and builds the OpenAPI schemas for
 * them. A row reaches the text by one of two ways: moved into a VirtualEnvironment record, or
 * borrowed through a database view wrapped in ViewRecord. Both end in write_ve_members, so a row
 * gives the same members in the same order whichever way it took. The extra settings are parsed
 * from the row's stored JSON and written flat among the row's own members. The schemas repeat the
 * member names by hand and have to be kept in step with the writers.
 */
#include "api/schema/ve.hpp"

#include "api/openapi.hpp"
#include "api/schema/page_text.hpp"
#include "api/schema/property.hpp"
#include "db/repository/ve.hpp"
#include "quelm/common/datetime.hpp"

#include <algorithm>

namespace quelm_controller::api::schema {

using nlohmann::json;
using serde::Key;

const serde::Record<VeExtra>& serde_record(serde::tag<VeExtra>) {
    using T = VeExtra;
// The JSON key is the field's own name turned into text, so renaming a VeExtra field also changes
// the key looked up in stored rows. write_members spells its keys out separately and would not
// follow.
#define F(m) serde::field<&T::m>(#m)
    static const serde::Record<T> record(
        "VeExtra", {F(autostart), F(autostop), F(cpu_limit), F(mem_guarantee), F(cpu_hotplug), F(mem_hotplug),
                    F(io_priority), F(io_limit), F(iops_limit), F(efi_boot), F(description), F(nested_virt),
                    F(boot_device_menu)});
#undef F
    return record;
}

namespace {

// All or nothing: if the text does not read as a VeExtra, the settings that were readable are
// given up too, and the error is dropped without a log entry.
VeExtra extra_of(std::string_view stored) {
    auto read = serde::from_json_text<VeExtra>(stored);
    return read ? std::move(*read) : VeExtra{};
}

// Serves both row types, which share these column names. The texts and JSON columns are moved out
// of `row`, so the caller must not use them afterwards.
template <class Row>
VirtualEnvironment from_row(Row& row, bool is_template) {
    VirtualEnvironment ve;
    ve.uuid = std::move(row.uuid);
    ve.name = std::move(row.name);
    ve.kind = std::move(row.kind);
    ve.state = std::move(row.state);
    // Clamped before the cast, since a negative number would wrap: -1 would become 4294967295
    // instead of 0.
    ve.vcpus = static_cast<std::uint32_t>(std::max<std::int32_t>(row.vcpus, 0));
    ve.memory = static_cast<std::uint64_t>(std::max<std::int64_t>(row.memory, 0));
    ve.node_id = std::move(row.node_id);
    ve.disks = std::move(row.disks);
    ve.cdroms = std::move(row.cdroms);
    ve.ifaces = std::move(row.ifaces);
    ve.is_template = is_template;
    ve.hostname = std::move(row.hostname);
    ve.description = std::move(row.description);
    ve.os_distro = std::move(row.os_distro);
    ve.extra = extra_of(row.extra.text());
    ve.created_at = row.created_at;
    ve.updated_at = row.updated_at;
    return ve;
}

}  // namespace

// The row is a by-value parameter, so from_row empties this copy; a caller that passes an lvalue
// keeps its row intact.
VirtualEnvironment VirtualEnvironment::from(db::model::ve::Model row) { return from_row(row, false); }
VirtualEnvironment VirtualEnvironment::from(db::model::ve_template::Model row) { return from_row(row, true); }

// Opens no object, so that the settings can stand among another record's members. An absent
// setting is still written, as null.
void write_members(serde::JsonWriter& w, const VeExtra& e) {
    w.member(Key("autostart"), e.autostart);
    w.member(Key("autostop"), e.autostop);
    w.member(Key("cpu_limit"), e.cpu_limit);
    w.member(Key("mem_guarantee"), e.mem_guarantee);
    w.member(Key("cpu_hotplug"), e.cpu_hotplug);
    w.member(Key("mem_hotplug"), e.mem_hotplug);
    w.member(Key("io_priority"), e.io_priority);
    w.member(Key("io_limit"), e.io_limit);
    w.member(Key("iops_limit"), e.iops_limit);
    w.member(Key("efi_boot"), e.efi_boot);
    w.member(Key("description"), e.description);
    w.member(Key("nested_virt"), e.nested_virt);
    w.member(Key("boot_device_menu"), e.boot_device_menu);
}

namespace {

// The members of a VE record, or of a VE row's view, with its extra settings beside it.
template <class Ve>
void write_ve_members(serde::JsonWriter& w, const Ve& ve, const VeExtra& extra) {
    // `Ve` is either VirtualEnvironment or ViewRecord, so a member added here must exist under the
    // same name in both.
    w.member(Key("uuid"), ve.uuid);
    w.member(Key("name"), ve.name);
    w.member(Key("kind"), ve.kind);
    w.member(Key("state"), ve.state);
    w.member(Key("vcpus"), ve.vcpus);
    w.member(Key("memory"), ve.memory);
    w.member(Key("node_id"), ve.node_id);
    w.member(Key("disks"), ve.disks);
    w.member(Key("cdroms"), ve.cdroms);
    w.member(Key("ifaces"), ve.ifaces);
    w.member(Key("is_template"), ve.is_template);
    w.member(Key("hostname"), ve.hostname);
    w.member(Key("description"), ve.description);
    w.member(Key("os_distro"), ve.os_distro);
    // The settings go between the row's first 14 members and its two timestamps: 14 + 13 + 2 gives
    // the 29 members, and the settings' own description, 11th of the 13, lands at place 25.
    write_members(w, extra);
    w.member(Key("created_at"), quelm_common::datetime::millis_utc_text(ve.created_at).view());
    w.member(Key("updated_at"), quelm_common::datetime::millis_utc_text(ve.updated_at).view());
}

// A VE row's view as VirtualEnvironment::from gives its record.
struct ViewRecord {
    // Copies no text: everything but the two numbers and the flag points into the view and what it
    // was read from, so both must outlive this object. The clamping repeats that of from_row and
    // must stay equal to it, or the two ways would write different numbers for the same row.
    explicit ViewRecord(const db::model::ve::View& row)
        : uuid(row.uuid), name(row.name), kind(row.kind), state(row.state),
          vcpus(static_cast<std::uint32_t>(std::max<std::int32_t>(row.vcpus, 0))),
          memory(static_cast<std::uint64_t>(std::max<std::int64_t>(row.memory, 0))), node_id(row.node_id),
          disks(row.disks), cdroms(row.cdroms), ifaces(row.ifaces), hostname(row.hostname),
          description(row.description), os_distro(row.os_distro), created_at(row.created_at),
          updated_at(row.updated_at) {}
    std::string_view uuid, name, kind, state;
    std::uint32_t vcpus;
    std::uint64_t memory;
    std::string_view node_id;
    // Of a JSON type rather than std::string_view, which would be written like uuid or name, as a
    // quoted string.
    serde::CompactJsonView disks, cdroms, ifaces;
    // Fixed, as in VirtualEnvironment::from for a VE row; the row's column is not consulted.
    bool is_template = false;
    std::string_view hostname, description, os_distro;
    // References into the view, not copies.
    const db::Timestamp& created_at;
    const db::Timestamp& updated_at;
};

}  // namespace

void write_members(serde::JsonWriter& w, const VirtualEnvironment& ve) { write_ve_members(w, ve, ve.extra); }

void serde_write(serde::JsonWriter& w, const VeWithTasks& value) {
    w.begin_object();
    // The record's members go straight into this object, so "tasks" becomes their sibling and
    // there is no "ve" key.
    write_members(w, value.ve);
    if (value.tasks) w.member("tasks", *value.tasks);
    w.end_object();
}

namespace {

// About the length of a row's record: its member names, numbers, flags and timestamps come
// to about 600 bytes, then its texts.
std::size_t text_size_hint(const db::model::ve::Model& ve) {
    // A little above the estimated 600, to leave some slack.
    constexpr std::size_t kFixed = 640;
    return kFixed + ve.uuid.size() + ve.name.size() + ve.kind.size() + ve.state.size() + ve.node_id.size() +
           ve.disks.text().size() + ve.cdroms.text().size() + ve.ifaces.text().size() + ve.hostname.size() +
           ve.description.size() + ve.os_distro.size() + ve.extra.text().size();
}

// Gives one of the two overloads of VirtualEnvironment::from a name of its own, so that it can be
// passed as a callable without a cast.
VirtualEnvironment record_of(db::model::ve::Model&& row) { return VirtualEnvironment::from(std::move(row)); }

}  // namespace

void serde_write(serde::JsonWriter& w, const VesResponse& value) {
    write_page(w, "ves", value.ves, value.meta, [&](const VeWithTasks& item) { w.value(item); });
}

void serde_write(serde::JsonWriter& w, const VeTemplatesResponse& value) {
    write_page(w, "templates", value.templates, value.meta, [&](const VeWithTasks& item) { w.value(item); });
}

std::string ves_page_text(std::vector<db::model::ve::Model> rows, const std::optional<ListMeta>& meta) {
    return rows_page_text<VeWithTasks>("ves", rows, meta, text_size_hint, record_of);
}

// Writes the page while walking the result, without building a record for rows that can be read as
// views. The envelope is written by hand here and has to match the other VesResponse writers. On
// an error the text begun so far is discarded with `out`, so the caller gets a whole page or none.
tl::expected<std::string, db::DbError> ves_page_text(const db::Rows& rows, const PageMeta<db::model::ve::Model>& meta) {
    // About 640 bytes of names, numbers and times a row, then its texts.
    std::string out;
    // Only a reservation, so a low estimate costs a reallocation and nothing else. For 50 rows
    // holding 20000 bytes it is 256 + 32000 + 20000 = 52256.
    out.reserve(256 + rows.size() * 640 + rows.bytes());
    serde::JsonWriter w(out);
    w.begin_object();
    w.key("ves");
    w.begin_array();
    const db::model::ve::ViewReader reader(rows);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        w.begin_object();
        if (auto view = reader.read(i)) {
            // The ViewRecord and the parsed settings are temporaries that last until this call
            // returns, and `view`, which the ViewRecord borrows from, lasts to the end of the
            // branch.
            write_ve_members(w, ViewRecord(*view), extra_of(view->extra.text));
        } else {
            // A row that gives no view is not yet an error: the full read decides, and only its
            // failure ends the page.
            auto row = db::model::ve::Model::read(rows[i]);
            if (!row) return tl::unexpected(std::move(row.error()));
            write_members(w, record_of(std::move(*row)));
        }
        w.end_object();
    }
    w.end_array();
    // The meta callback takes a whole Model, which the view branch never builds, so the last row
    // is read once more here. The emptiness check also keeps size() - 1 from wrapping around.
    std::optional<db::model::ve::Model> last;
    if (!rows.empty()) {
        auto read = db::model::ve::Model::read(rows[rows.size() - 1]);
        if (!read) return tl::unexpected(std::move(read.error()));
        last = std::move(*read);
    }
    // The pointer is to a local, so the callback may use it only during the call. An empty page
    // passes null.
    w.member("meta", meta(last ? &*last : nullptr));
    w.end_object();
    return out;
}

std::string ves_page_text(std::vector<db::repository::ve::WithTasks> rows, const std::optional<ListMeta>& meta) {
    // The member pointer tells the shared page writer where the VE row sits inside each WithTasks.
    return rows_with_tasks_page_text<VeWithTasks>("ves", rows, meta, &db::repository::ve::WithTasks::ve,
                                                  text_size_hint, record_of);
}

// The task's record is the whole body, with no "task" key around it.
void serde_write(serde::JsonWriter& w, const VmOperationResponse& value) { w.value(value.task); }

namespace p = property;

// The nullable flag is set throughout because each setting is an optional in VeExtra. No list of
// required members is given.
json ve_extra_schema() {
    return p::object({
        {"autostart", p::of_type("string", true, "VE autostart")},
        {"autostop", p::of_type("string", true, "VE autostop")},
        {"cpu_limit", p::nullable_ref("VeCpuLimit", "VE limit")},
        {"mem_guarantee", p::nullable_ref("VeMemGuarantee", "VE memory guarantee")},
        {"cpu_hotplug", p::of_type("boolean", true, "VE CPU hotplug")},
        {"mem_hotplug", p::of_type("boolean", true, "VE memory hotplug")},
        {"io_priority", p::unsigned_integer("int32", true, "VE IO priority")},
        {"io_limit", p::unsigned_integer("int32", true, "VE IO limit")},
        {"iops_limit", p::unsigned_integer("int32", true, "VE IOPS limit")},
        {"efi_boot", p::of_type("boolean", true, "VE UEFI boot enabled")},
        {"description", p::of_type("string", true, "VE description")},
        {"nested_virt", p::of_type("boolean", true, "VE nested virtualization")},
        {"boot_device_menu", p::of_type("boolean", true, "VE bood device menu")},
    });
}

json virtual_environment_schema() {
    // Holds the row's 16 own members, all required; the 13 settings come from VeExtra through the
    // allOf below, which together describe the flat object of 29. The disks, cdroms and ifaces
    // entries have no type, since their stored JSON is passed on as it is.
    json own = p::object(
        {
            {"uuid", p::of_type("string", false, "VE UUID")},
            {"name", p::of_type("string", false, "VE name")},
            {"kind", p::of_type("string", false, "VE kind/type")},
            {"state", p::of_type("string", false, "VE state")},
            {"vcpus", p::unsigned_integer("int32", false, "Number of virtual CPUs")},
            {"memory", p::unsigned_integer("int64", false, "Memory size in bytes")},
            {"node_id", p::of_type("string", false, "Node ID where this VE belongs")},
            {"disks", json{{"description", "VE disks configuration"}}},
            {"cdroms", json{{"description", "VE CD-ROM configuration"}}},
            {"ifaces", json{{"description", "VE network interfaces configuration"}}},
            {"is_template", p::of_type("boolean", false, "Whether this VE is a template")},
            {"hostname", p::of_type("string", false, "Hostname")},
            {"description", p::of_type("string", false, "VE description")},
            {"os_distro",
             p::of_type("string", false, "Operating system distribution (e.g., \"ubuntu-20.04\", \"windows-10\")")},
            {"created_at", p::of_type("string", false, "Timestamp when record was created (RFC 3339 format)")},
            {"updated_at", p::of_type("string", false, "Timestamp when record was last updated (RFC 3339 format)")},
        },
        {"uuid", "name", "kind", "state", "vcpus", "memory", "node_id", "disks", "cdroms", "ifaces", "is_template",
         "hostname", "description", "os_distro", "created_at", "updated_at"});
    return json{{"allOf", json::array({components::ref("VeExtra"), std::move(own)})},
                {"description", "Virtual Environment response model"}};
}

// Leaves out VirtualEnvironment itself; ve_with_tasks_schemas adds that before calling this.
void virtual_environment_schemas(Components& out) {
    out.push_back({"VeExtra", ve_extra_schema()});
    out.push_back({"VeCpuLimit", ve_cpu_limit_schema()});
    out.push_back({"VeMemGuarantee", ve_mem_guarantee_schema()});
}

}  // namespace quelm_controller::api::schema

namespace quelm_controller::api::schema {

namespace {

// "tasks" is not listed as required, because the writer omits the key when no tasks were attached.
json with_tasks_schema(std::string_view tasks_description) {
    return json{{"allOf", json::array({p::ref("VirtualEnvironment", "Flattened VirtualEnvironment fields"),
                                       p::object({{"tasks", p::list_of("TaskResponse", true, tasks_description)}})})}};
}

// What TaskResponse refers to, in the task record's own order.
void task_response_references(Components& out) {
    // TaskResponse is skipped because both callers have already added it, and it would otherwise
    // appear twice. The entries are moved out, so the list returned must not be shared with anyone
    // else.
    for (auto& c : components::task_response_components())
        if (c.name != "TaskResponse") out.push_back(std::move(c));
}

// Shared by the two list bodies, which differ only in the name and description of their array.
json list_schema(std::string_view member, std::string_view description) {
    return p::object({{member, p::list_of("VeWithTasks", false, description)},
                      {"meta", p::nullable_ref("ListMeta", "List metadata")}},
                     {member});
}

}  // namespace

json ve_with_tasks_schema() {
    json schema = with_tasks_schema("Running task associated with this VE (zero or one)");
    schema["description"] = "Virtual Environment with optional tasks for list responses";
    return schema;
}

json virtual_environment_response_schema() { return with_tasks_schema("Running tasks associated with this VE"); }

// Direct references come first and then what those refer to. VeWithTasks itself is left to
// ve_list_schemas.
void ve_with_tasks_schemas(Components& out) {
    out.push_back({"VirtualEnvironment", virtual_environment_schema()});
    out.push_back({"TaskResponse", components::task_response()});
    virtual_environment_schemas(out);
    task_response_references(out);
}

json ves_response_schema() { return list_schema("ves", "List of virtual environments on the node"); }

json ve_templates_response_schema() {
    return list_schema("templates", "List of virtual environment templates on the node");
}

// The resulting order is VeWithTasks, ListMeta, VirtualEnvironment, TaskResponse, the VeExtra
// group, the task's references, and last the three that ListMeta needs.
void ve_list_schemas(Components& out) {
    out.push_back({"VeWithTasks", ve_with_tasks_schema()});
    out.push_back({"ListMeta", components::list_meta()});
    ve_with_tasks_schemas(out);
    // What ListMeta refers to.
    out.push_back({"SortField", components::sort_field()});
    out.push_back({"Field", components::field()});
    out.push_back({"SortDirection", components::sort_direction()});
}

json ve_not_found_response_schema() {
    return p::object({{"error", p::of_type("string", false, "Error message")},
                      {"node_id", p::of_type("string", false, "The node ID")},
                      {"ve_id", p::of_type("string", false, "The VE UUID that was not found")}},
                     {"error", "node_id", "ve_id"});
}

json vm_operation_response_schema() { return components::task_operation_schema(); }

void vm_operation_response_schemas(Components& out) {
    // Has to be added here, since task_response_references filters it out.
    out.push_back({"TaskResponse", components::task_response()});
    task_response_references(out);
}

}  // namespace quelm_controller::api::schema
