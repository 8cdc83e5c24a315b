/*
 * Describes the VE request bodies twice: as reader tables that bind wire names to struct members,
 * and as OpenAPI schemas built from the property helpers. Nothing in the code ties the two halves
 * together, so a member that is added, renamed or made optional has to be changed in the struct,
 * its table and its schema. The readers only fill the structs, and the conversion interprets the
 * free texts later. Schemas refer to nested components by name, so the functions that append
 * components have to supply the names their body schema uses.
 */
#include "api/schema/ve_request.hpp"

#include "api/openapi.hpp"
#include "api/schema/property.hpp"

namespace quelm_controller::api::schema {

using nlohmann::json;
using serde::field;

// ---- readers

// A member read under its own name (records that use it name their type T).
#define F(m) field<&T::m>(#m)

const serde::Record<VeCpuLimit>& serde_record(serde::tag<VeCpuLimit>) {
    // A function-local static is built once, on the first call, even with several threads, and
    // lives to the end of the program, so the reference handed out stays valid. The other tables
    // follow the same pattern.
    static const serde::Record<VeCpuLimit> record("VeCpuLimit", {
                                                                    field<&VeCpuLimit::kind>("kind"),
                                                                    field<&VeCpuLimit::value>("value"),
                                                                });
    return record;
}

const serde::Record<VeMemGuarantee>& serde_record(serde::tag<VeMemGuarantee>) {
    static const serde::Record<VeMemGuarantee> record("VeMemGuarantee", {
                                                                            field<&VeMemGuarantee::kind>("kind"),
                                                                            field<&VeMemGuarantee::value>("value"),
                                                                        });
    return record;
}

const serde::UnitEnum<VeAutostartKind>& serde_enum(serde::tag<VeAutostartKind>) {
    // Other texts are refused at this point, so autostart_of needs no fallback for them.
    // ve_autostart_kind_schema repeats the three texts and has to change along with this table.
    static const serde::UnitEnum<VeAutostartKind> table{{"ENABLED", VeAutostartKind::ENABLED},
                                                        {"DISABLED", VeAutostartKind::DISABLED},
                                                        {"AUTO", VeAutostartKind::AUTO}};
    return table;
}

const serde::UnitEnum<VeAutostopKind>& serde_enum(serde::tag<VeAutostopKind>) {
    // A third text would need an entry in ve_autostop_kind_schema and a case of its own in
    // autostop_of, which turns everything but STOP into Suspend.
    static const serde::UnitEnum<VeAutostopKind> table{{"STOP", VeAutostopKind::STOP},
                                                       {"SUSPEND", VeAutostopKind::SUSPEND}};
    return table;
}

const serde::Record<CreateVeDisk>& serde_record(serde::tag<CreateVeDisk>) {
    static const serde::Record<CreateVeDisk> record("CreateVeDisk", {
                                                                        field<&CreateVeDisk::mode>("mode"),
                                                                        field<&CreateVeDisk::index>("index"),
                                                                        field<&CreateVeDisk::size>("size"),
                                                                        field<&CreateVeDisk::path>("path"),
                                                                        field<&CreateVeDisk::bus>("bus"),
                                                                    });
    return record;
}

const serde::Record<CreateVeCdrom>& serde_record(serde::tag<CreateVeCdrom>) {
    static const serde::Record<CreateVeCdrom> record("CreateVeCdrom", {
                                                                          field<&CreateVeCdrom::mode>("mode"),
                                                                          field<&CreateVeCdrom::index>("index"),
                                                                          field<&CreateVeCdrom::path>("path"),
                                                                      });
    return record;
}

const serde::Record<CreateVeIface>& serde_record(serde::tag<CreateVeIface>) {
    using T = CreateVeIface;
    // Field order matters for the array form, which goes by position: second place is index here
    // but network_id in AddVeIfaceRequest, and gateway comes before nameservers instead of after
    // searchdomains. Keep the table in step with the struct.
    static const serde::Record<T> record(
        "CreateVeIface",
        {F(mode), F(index), F(network_id), F(mac), F(ips), F(gateway), F(nameservers), F(searchdomains), F(dhcp_v4),
         F(dhcp_v6), F(mac_filter), F(ip_filter), F(promiscuous)});
    return record;
}

const serde::Record<AddVeIfaceRequest>& serde_record(serde::tag<AddVeIfaceRequest>) {
    using T = AddVeIfaceRequest;
    // index stands last here, so the two interface tables cannot be merged although they name the
    // same thirteen members. The conversion copies by member name and is not affected by the
    // order.
    static const serde::Record<T> record(
        "AddVeIfaceRequest",
        {F(mode), F(network_id), F(mac), F(ips), F(nameservers), F(searchdomains), F(gateway), F(dhcp_v4),
         F(dhcp_v6), F(mac_filter), F(ip_filter), F(promiscuous), F(index)});
    return record;
}

const serde::Record<CreateVeRequest>& serde_record(serde::tag<CreateVeRequest>) {
    using T = CreateVeRequest;
    // template is a C++ keyword, so the member is template_ and its wire name is given by hand; F
    // would use "template_" as the name. keep_unknown gathers members without a field, such as
    // {"color": 1}, in additional_members, which therefore has no field of its own. no_array_form
    // limits this body to the object form.
    static const serde::Record<T> record(
        "CreateVeRequest",
        {
            F(uuid), F(name), F(kind), F(is_template), F(disks), F(cdroms), F(ifaces),
            field<&T::template_>("template"), F(os_template), F(vcpus), F(memory), F(cpu_limit), F(cpu_hotplug),
            F(mem_hotplug), F(io_priority), F(io_limit), F(iops_limit), F(hostname), F(autostart), F(autostop),
            F(mem_guarantee), F(start), F(efi_boot), F(description), F(os_distro), F(nested_virt),
            F(boot_device_menu),
        },
        serde::RecordOptions<T>().keep_unknown(&T::additional_members).no_array_form());
    return record;
}

const serde::Record<ChangeVeRequest>& serde_record(serde::tag<ChangeVeRequest>) {
    using T = ChangeVeRequest;
    // Every member is a std::optional, so the struct keeps "not sent" apart from a sent value such
    // as vcpus 0, and to_change_ve passes that distinction on. Listing a member here as a plain
    // type would lose it.
    static const serde::Record<T> record("ChangeVeRequest", {
                                                                F(name), F(vcpus), F(memory), F(cpu_limit),
                                                                F(cpu_hotplug), F(mem_hotplug), F(io_priority),
                                                                F(io_limit), F(iops_limit), F(hostname),
                                                                F(autostart), F(autostop), F(mem_guarantee),
                                                                F(efi_boot), F(nested_virt), F(boot_device_menu),
                                                                F(description), F(os_distro),
                                                                field<&T::template_>("template"),
                                                            });
    return record;
}

const serde::Record<AddVeDiskRequest>& serde_record(serde::tag<AddVeDiskRequest>) {
    using T = AddVeDiskRequest;
    // path is second and index fourth, the reverse of CreateVeDisk, so the two disk tables are not
    // interchangeable where members are matched by position.
    static const serde::Record<T> record("AddVeDiskRequest", {
                                                                 F(mode), F(path), F(size), F(index), F(bus),
                                                             });
    return record;
}

const serde::Record<StopVeRequest>& serde_record(serde::tag<StopVeRequest>) {
    static const serde::Record<StopVeRequest> record("StopVeRequest", {field<&StopVeRequest::force>("force")});
    return record;
}

const serde::Record<MigrateVeRequest>& serde_record(serde::tag<MigrateVeRequest>) {
    using T = MigrateVeRequest;
    static const serde::Record<T> record("MigrateVeRequest", {
                                                                 F(target_node_id), F(name), F(path),
                                                             });
    return record;
}

namespace {
// One body serves both limit records, which share no base but have the same two members. The kind
// is written as it was read, not as the conversion would understand it: {"mhz", 2000} gives
// {"kind": "mhz", "value": 2000}.
template <class Limit>
void write_limit(serde::JsonWriter& w, const Limit& value) {
    w.begin_object();
    w.member("kind", value.kind);
    w.member("value", value.value);
    w.end_object();
}
}  // namespace

void serde_write(serde::JsonWriter& w, const VeCpuLimit& value) { write_limit(w, value); }
void serde_write(serde::JsonWriter& w, const VeMemGuarantee& value) { write_limit(w, value); }

#undef F

// ---- schemas

namespace p = property;

namespace {

// Both properties are required because the structs hold them as plain members. Across these
// schemas the boolean argument is false for such members and true for those held in std::optional;
// the list of required names has to agree with it.
json limit_schema(std::string_view kind_description, std::string_view value_description) {
    return p::object({{"kind", p::of_type("string", false, kind_description)},
                      {"value", p::unsigned_integer("int32", false, value_description)}},
                     {"kind", "value"});
}

json string_enum(std::initializer_list<std::string_view> texts) {
    json list = json::array();
    for (auto t : texts) list.push_back(t);
    // Both entries are pairs that start with a string, so nlohmann::json builds an object from the
    // braces. The list was created with json::array() because a default json value would be null
    // and not an empty array.
    return json{{"type", "string"}, {"enum", std::move(list)}};
}

// The thirteen interface properties with the descriptions of the add-interface body, or none.
json iface_properties(bool described) {
    // Every description goes through d, so the add and the creation body share one property list
    // and cannot drift apart in their types. The texts are literals, so the returned views stay
    // valid.
    auto d = [described](std::string_view text) { return described ? text : std::string_view{}; };
    // The default json object sorts its keys, so the order of this list does not show in the
    // result, unlike the order of the reader tables.
    return json{
        {"mode", p::of_type("string", false, d("Interface mode (\"BRIDGED\", \"ROUTED\", \"DEVICE\", \"BRIDGE\")"))},
        {"index",
         p::unsigned_integer("int32", true,
                             d("Specific interface index position (optional, will auto-assign if not provided)"))},
        {"network_id", p::of_type("string", true, d("Network ID (required for bridged mode)"))},
        {"mac", p::of_type("string", true, d("MAC address (optional, will be auto-generated if not provided)"))},
        {"ips", p::string_list(true, d("Static IP addresses"))},
        {"nameservers", p::string_list(true, d("DNS name servers"))},
        {"searchdomains", p::string_list(true, d("DNS search domains"))},
        {"gateway", p::of_type("string", true, d("Gateway IP address"))},
        {"dhcp_v4", p::of_type("boolean", true, d("Enable DHCPv4"))},
        {"dhcp_v6", p::of_type("boolean", true, d("Enable DHCPv6"))},
        {"mac_filter", p::of_type("boolean", true, d("Enable MAC filtering"))},
        {"ip_filter", p::of_type("boolean", true, d("Enable IP filtering"))},
        {"promiscuous", p::of_type("boolean", true, d("Enable promiscuous mode"))},
    };
}

constexpr std::string_view kOsDistroDescription =
    "Operating system distribution (e.g., \"ubuntu-20.04\", \"windows-10\")";

}  // namespace

// The kinds appear only in the description and not as an enum, because the reader takes any text
// and cpu_limit_of settles the unknown ones.
json ve_cpu_limit_schema() { return limit_schema("CPU limit kind (MHZ, PERCENT)", "CPU limit value"); }
json ve_mem_guarantee_schema() { return limit_schema("Memory guarantee kind", "Memory guarantee value"); }
json ve_autostart_kind_schema() { return string_enum({"ENABLED", "DISABLED", "AUTO"}); }
json ve_autostop_kind_schema() { return string_enum({"STOP", "SUSPEND"}); }

json create_ve_disk_schema() {
    // mode alone is required. Neither mode nor bus gets a list of allowed values, in line with a
    // reader that takes both as plain strings.
    return p::object({{"mode", p::of_type("string")},
                      {"index", p::unsigned_integer("int32", true)},
                      {"size", p::unsigned_integer("int64", true)},
                      {"path", p::of_type("string", true)},
                      {"bus", p::of_type("string", true)}},
                     {"mode"}, "VE disk configuration for creation requests");
}

json create_ve_cdrom_schema() {
    return p::object({{"mode", p::of_type("string")},
                      {"index", p::unsigned_integer("int32", true)},
                      {"path", p::of_type("string", true)}},
                     {"mode"}, "VE CD-ROM configuration for creation requests");
}

json create_ve_iface_schema() {
    return p::object(iface_properties(false), {"mode"}, "VE network interface configuration for creation requests");
}

json add_ve_iface_request_schema() { return p::object(iface_properties(true), {"mode"}); }

json create_ve_request_schema() {
    // The four required names are the members CreateVeRequest holds without std::optional. list_of
    // and nullable_ref name other components, so each name used here needs an entry from
    // create_ve_request_schemas: three for the lists and four for the nullable references.
    json schema = p::object(
        {
            {"uuid", p::of_type("string", true)},
            {"name", p::of_type("string", false, "VE name (required)")},
            {"kind", p::of_type("string", false, "VE kind/type (e.g., \"vm\", \"ct\")")},
            {"is_template", p::of_type("boolean", true, "Whether this VE should be created as a template")},
            {"disks", p::list_of("CreateVeDisk", true, "VE disks configuration")},
            {"cdroms", p::list_of("CreateVeCdrom", true, "VE CD-ROM configuration")},
            {"ifaces", p::list_of("CreateVeIface", true, "VE network interfaces configuration")},
            {"template", p::of_type("string", true, "VM template or configuration")},
            {"os_template", p::of_type("string", true, "OS template name for container creation from OS template")},
            {"vcpus", p::unsigned_integer("int32", false, "CPU count")},
            {"memory", p::unsigned_integer("int64", false, "Memory in bytes")},
            {"cpu_limit", p::nullable_ref("VeCpuLimit", "CPU limit")},
            {"cpu_hotplug", p::of_type("boolean", true, "CPU hotplug")},
            {"mem_hotplug", p::of_type("boolean", true, "Memory hotplug")},
            {"io_priority", p::unsigned_integer("int32", true, "IO priority")},
            {"io_limit", p::unsigned_integer("int32", true, "IO limit")},
            {"iops_limit", p::unsigned_integer("int32", true, "IOPS limit")},
            {"hostname", p::of_type("string", true, "Hostname for the VE")},
            {"autostart", p::nullable_ref("VeAutostartKind", "Enable autostart")},
            {"autostop", p::nullable_ref("VeAutostopKind")},
            {"mem_guarantee", p::nullable_ref("VeMemGuarantee", "Memory guarantee configuration")},
            {"start", p::of_type("boolean", true, "Start VE immediately after creation")},
            {"efi_boot", p::of_type("boolean", true, "UEFI boot enabled")},
            {"description", p::of_type("string", true, "Description")},
            {"os_distro", p::of_type("string", true, kOsDistroDescription)},
            {"nested_virt", p::of_type("boolean", true, "Nested virtualization")},
            {"boot_device_menu", p::of_type("boolean", true, "Boot device menu")},
        },
        {"name", "kind", "vcpus", "memory"});
    // An empty schema accepts any value, so this announces that further members of any type may be
    // sent, matching keep_unknown in the reader.
    schema["additionalProperties"] = json::object();
    return schema;
}

void create_ve_request_schemas(Components& out) {
    // Only the components the body refers to are appended, not the body's own schema. A new
    // reference in create_ve_request_schema needs a line here under exactly the same name.
    out.push_back({"CreateVeDisk", create_ve_disk_schema()});
    out.push_back({"CreateVeCdrom", create_ve_cdrom_schema()});
    out.push_back({"CreateVeIface", create_ve_iface_schema()});
    out.push_back({"VeCpuLimit", ve_cpu_limit_schema()});
    out.push_back({"VeAutostartKind", ve_autostart_kind_schema()});
    out.push_back({"VeAutostopKind", ve_autostop_kind_schema()});
    out.push_back({"VeMemGuarantee", ve_mem_guarantee_schema()});
}

json change_ve_request_schema() {
    // No required names are passed, so an empty object satisfies this schema. template is a
    // boolean here but a string in the creation schema, so that property cannot be shared between
    // the two.
    return p::object({
        {"name", p::of_type("string", true, "Updated VE name")},
        {"vcpus", p::unsigned_integer("int32", true, "Number of virtual CPUs")},
        {"memory", p::unsigned_integer("int64", true, "Memory size in bytes")},
        {"cpu_limit", p::nullable_ref("VeCpuLimit", "CPU limit configuration")},
        {"cpu_hotplug", p::of_type("boolean", true, "Enable CPU hotplug")},
        {"mem_hotplug", p::of_type("boolean", true, "Enable memory hotplug")},
        {"io_priority", p::unsigned_integer("int32", true, "IO priority")},
        {"io_limit", p::unsigned_integer("int32", true, "IO bandwidth limit (bytes per second)")},
        {"iops_limit", p::unsigned_integer("int32", true, "IOPS limit (operations per second)")},
        {"hostname", p::of_type("string", true, "Hostname for the VE")},
        {"autostart", p::nullable_ref("VeAutostartKind", "Enable autostart")},
        {"autostop", p::nullable_ref("VeAutostopKind", "Autostop mode for the VE")},
        {"mem_guarantee", p::nullable_ref("VeMemGuarantee", "Memory guarantee configuration")},
        {"efi_boot", p::of_type("boolean", true, "UEFI boot enabled")},
        {"nested_virt", p::of_type("boolean", true, "Enable nested virtualization")},
        {"boot_device_menu", p::of_type("boolean", true, "Enable boot device menu")},
        {"description", p::of_type("string", true, "Description")},
        {"os_distro", p::of_type("string", true, kOsDistroDescription)},
        {"template", p::of_type("boolean", true, "Change VE to VE template")},
    });
}

void change_ve_request_schemas(Components& out) {
    // The change body has no disks, CD-ROMs or interfaces, so only its four nullable references
    // need entries. create_ve_request_schemas appends the same four names and neither function
    // looks for existing entries, so a list given to both holds each of them twice.
    out.push_back({"VeCpuLimit", ve_cpu_limit_schema()});
    out.push_back({"VeAutostartKind", ve_autostart_kind_schema()});
    out.push_back({"VeAutostopKind", ve_autostop_kind_schema()});
    out.push_back({"VeMemGuarantee", ve_mem_guarantee_schema()});
}

json add_ve_disk_request_schema() {
    // Only mode is in the required list. That an image needs a size stands in the description
    // alone: {"mode": "IMAGE"} satisfies the schema, and to_add_ve_disk passes the missing size on
    // as absent.
    return p::object(
        {
            {"mode", p::of_type("string", false, "Disk mode (\"IMAGE\" or \"DEVICE\")")},
            {"path", p::of_type("string", true, "Path to disk image or device (optional)")},
            {"size", p::unsigned_integer("int64", true, "Disk size in bytes (required for IMAGE mode)")},
            {"index",
             p::unsigned_integer("int32", true,
                                 "Specific disk index position (optional, will auto-assign if not provided)")},
            {"bus", p::of_type("string", true, "Disk bus type (IDE, SCSI, VIRTIO)")},
        },
        {"mode"});
}

json stop_ve_request_schema() { return p::object({{"force", p::of_type("boolean", true)}}); }

json migrate_ve_request_schema() {
    // target_node_id is the one plain member of MigrateVeRequest, hence the single required name;
    // name and path may be left out.
    return p::object({{"target_node_id", p::of_type("string", false, "Target node ID")},
                      {"name", p::of_type("string", true, "New VM name on destination")},
                      {"path", p::of_type("string", true, "Destination path")}},
                     {"target_node_id"});
}

// json::object() stands for an empty set of properties; a default json value would be null
// instead.
json memberless_body_schema() { return p::object(json::object()); }

}  // namespace quelm_controller::api::schema
