// The OpenAPI components of the VE request and resource records, against golden schemas,
// and one document holding them all (with the node records) checked by an OpenAPI 3.1
// validator.
#include <gtest/gtest.h>

#include "api/openapi.hpp"
#include "api/schema/node.hpp"
#include "api/schema/ve.hpp"
#include "api/schema/ve_request.hpp"
#include "quelm/testing/support.hpp"

#include <filesystem>
#include <fstream>
#include <functional>

namespace quelm_controller::api::schema {
namespace {

using nlohmann::json;

// Keeps the list's order and its duplicates, so the comparisons below check which components a
// collector gives, in what order, and that none comes twice.
std::vector<std::string> names_of(const Components& list) {
    std::vector<std::string> out;
    for (const auto& c : list) out.push_back(c.name);
    return out;
}

// Each golden is parsed and compared as a JSON value. Object members may stand in any order, but
// arrays compare by position, so the order inside "required", "enum" and "oneOf" counts, as does
// the exact text of each description. A malformed golden makes json::parse throw, which fails the
// test.
TEST(VeSchemas, ElementRecordsAndEnumerations) {
    // The raw strings need the J delimiter because descriptions hold a bracket followed by a
    // quote, as after PERCENT here, and that pair would end a plain R"( literal early. The \"
    // sequences in later goldens reach the JSON parser unchanged and are unescaped there.
    EXPECT_EQ(ve_cpu_limit_schema(), json::parse(R"J({"type":"object","required":["kind","value"],"properties":{
        "kind":{"type":"string","description":"CPU limit kind (MHZ, PERCENT)"},
        "value":{"type":"integer","format":"int32","minimum":0,"description":"CPU limit value"}}})J"));
    EXPECT_EQ(ve_mem_guarantee_schema(), json::parse(R"J({"type":"object","required":["kind","value"],"properties":{
        "kind":{"type":"string","description":"Memory guarantee kind"},
        "value":{"type":"integer","format":"int32","minimum":0,"description":"Memory guarantee value"}}})J"));
    EXPECT_EQ(ve_autostart_kind_schema(), json::parse(R"J({"type":"string","enum":["ENABLED","DISABLED","AUTO"]})J"));
    EXPECT_EQ(ve_autostop_kind_schema(), json::parse(R"J({"type":"string","enum":["STOP","SUSPEND"]})J"));
    // An optional member is marked in two ways: it is left out of "required", and its type also
    // admits "null". A disk of {"mode":"x"} and one of {"mode":"x","size":null} both fit.
    // "minimum" applies to numbers only, so null passes it while -1 does not.
    EXPECT_EQ(create_ve_disk_schema(), json::parse(R"J({"type":"object","required":["mode"],
        "description":"VE disk configuration for creation requests","properties":{
        "mode":{"type":"string"},
        "index":{"type":["integer","null"],"format":"int32","minimum":0},
        "size":{"type":["integer","null"],"format":"int64","minimum":0},
        "path":{"type":["string","null"]},"bus":{"type":["string","null"]}}})J"));
    EXPECT_EQ(create_ve_cdrom_schema(), json::parse(R"J({"type":"object","required":["mode"],
        "description":"VE CD-ROM configuration for creation requests","properties":{
        "mode":{"type":"string"},"index":{"type":["integer","null"],"format":"int32","minimum":0},
        "path":{"type":["string","null"]}}})J"));
    EXPECT_EQ(create_ve_iface_schema(), json::parse(R"J({"type":"object","required":["mode"],
        "description":"VE network interface configuration for creation requests","properties":{
        "mode":{"type":"string"},"index":{"type":["integer","null"],"format":"int32","minimum":0},
        "network_id":{"type":["string","null"]},"mac":{"type":["string","null"]},
        "ips":{"type":["array","null"],"items":{"type":"string"}},
        "nameservers":{"type":["array","null"],"items":{"type":"string"}},
        "searchdomains":{"type":["array","null"],"items":{"type":"string"}},
        "gateway":{"type":["string","null"]},"dhcp_v4":{"type":["boolean","null"]},
        "dhcp_v6":{"type":["boolean","null"]},"mac_filter":{"type":["boolean","null"]},
        "ip_filter":{"type":["boolean","null"]},"promiscuous":{"type":["boolean","null"]}}})J"));
    // Has the same thirteen members, types and single required "mode" as CreateVeIface, but with a
    // description on each member and none on the record. The two goldens are separate, so a member
    // added to both records has to be added in both places. That bridged mode needs network_id is
    // told in the description only; the schema itself accepts a body without it.
    EXPECT_EQ(add_ve_iface_request_schema(), json::parse(R"J({"type":"object","required":["mode"],"properties":{
        "mode":{"type":"string","description":"Interface mode (\"BRIDGED\", \"ROUTED\", \"DEVICE\", \"BRIDGE\")"},
        "index":{"type":["integer","null"],"format":"int32","minimum":0,
                 "description":"Specific interface index position (optional, will auto-assign if not provided)"},
        "network_id":{"type":["string","null"],"description":"Network ID (required for bridged mode)"},
        "mac":{"type":["string","null"],"description":"MAC address (optional, will be auto-generated if not provided)"},
        "ips":{"type":["array","null"],"items":{"type":"string"},"description":"Static IP addresses"},
        "nameservers":{"type":["array","null"],"items":{"type":"string"},"description":"DNS name servers"},
        "searchdomains":{"type":["array","null"],"items":{"type":"string"},"description":"DNS search domains"},
        "gateway":{"type":["string","null"],"description":"Gateway IP address"},
        "dhcp_v4":{"type":["boolean","null"],"description":"Enable DHCPv4"},
        "dhcp_v6":{"type":["boolean","null"],"description":"Enable DHCPv6"},
        "mac_filter":{"type":["boolean","null"],"description":"Enable MAC filtering"},
        "ip_filter":{"type":["boolean","null"],"description":"Enable IP filtering"},
        "promiscuous":{"type":["boolean","null"],"description":"Enable promiscuous mode"}}})J"));
}

TEST(VeSchemas, OperationBodies) {
    // An empty "additionalProperties" schema accepts any value, so unknown members are valid. It
    // has the same effect as leaving the keyword out, but the comparison tells the two apart.
    // Optional records use "oneOf" with a null branch, and exactly one branch must match: null
    // fits the first only, a VeCpuLimit object the second only. The description may stand beside
    // "$ref" because OpenAPI 3.1 allows sibling keywords there.
    EXPECT_EQ(create_ve_request_schema(), json::parse(R"J({"type":"object",
        "required":["name","kind","vcpus","memory"],"additionalProperties":{},"properties":{
        "uuid":{"type":["string","null"]},
        "name":{"type":"string","description":"VE name (required)"},
        "kind":{"type":"string","description":"VE kind/type (e.g., \"vm\", \"ct\")"},
        "is_template":{"type":["boolean","null"],"description":"Whether this VE should be created as a template"},
        "disks":{"type":["array","null"],"items":{"$ref":"#/components/schemas/CreateVeDisk"},
                 "description":"VE disks configuration"},
        "cdroms":{"type":["array","null"],"items":{"$ref":"#/components/schemas/CreateVeCdrom"},
                  "description":"VE CD-ROM configuration"},
        "ifaces":{"type":["array","null"],"items":{"$ref":"#/components/schemas/CreateVeIface"},
                  "description":"VE network interfaces configuration"},
        "template":{"type":["string","null"],"description":"VM template or configuration"},
        "os_template":{"type":["string","null"],
                       "description":"OS template name for container creation from OS template"},
        "vcpus":{"type":"integer","format":"int32","minimum":0,"description":"CPU count"},
        "memory":{"type":"integer","format":"int64","minimum":0,"description":"Memory in bytes"},
        "cpu_limit":{"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/VeCpuLimit","description":"CPU limit"}]},
        "cpu_hotplug":{"type":["boolean","null"],"description":"CPU hotplug"},
        "mem_hotplug":{"type":["boolean","null"],"description":"Memory hotplug"},
        "io_priority":{"type":["integer","null"],"format":"int32","minimum":0,"description":"IO priority"},
        "io_limit":{"type":["integer","null"],"format":"int32","minimum":0,"description":"IO limit"},
        "iops_limit":{"type":["integer","null"],"format":"int32","minimum":0,"description":"IOPS limit"},
        "hostname":{"type":["string","null"],"description":"Hostname for the VE"},
        "autostart":{"oneOf":[{"type":"null"},
                     {"$ref":"#/components/schemas/VeAutostartKind","description":"Enable autostart"}]},
        "autostop":{"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/VeAutostopKind"}]},
        "mem_guarantee":{"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/VeMemGuarantee",
                         "description":"Memory guarantee configuration"}]},
        "start":{"type":["boolean","null"],"description":"Start VE immediately after creation"},
        "efi_boot":{"type":["boolean","null"],"description":"UEFI boot enabled"},
        "description":{"type":["string","null"],"description":"Description"},
        "os_distro":{"type":["string","null"],
                     "description":"Operating system distribution (e.g., \"ubuntu-20.04\", \"windows-10\")"},
        "nested_virt":{"type":["boolean","null"],"description":"Nested virtualization"},
        "boot_device_menu":{"type":["boolean","null"],"description":"Boot device menu"}}})J"));
    // Counts the members apart from the golden: an edit that drops the same member from the schema
    // and the golden still fails here. Adding a member means changing both the golden and this
    // number.
    EXPECT_EQ(create_ve_request_schema()["properties"].size(), 27u);
    Components created;
    // The collector gives the components that the body refers to, in the order the golden above
    // first names them: disks, cdroms, ifaces, cpu_limit, autostart, autostop, mem_guarantee.
    // CreateVeRequest itself is not among them, so whoever builds a document has to register it
    // separately.
    create_ve_request_schemas(created);
    EXPECT_EQ(names_of(created), (std::vector<std::string>{"CreateVeDisk", "CreateVeCdrom", "CreateVeIface", "VeCpuLimit",
                                                           "VeAutostartKind", "VeAutostopKind", "VeMemGuarantee"}));
    // Samples that a name is paired with its own schema, which the name list alone cannot show.
    // The indexes count from zero in the order checked above: 2 is CreateVeIface and 5 is
    // VeAutostopKind. They have to move if that order changes.
    EXPECT_EQ(created[2].schema, create_ve_iface_schema());
    EXPECT_EQ(created[5].schema, ve_autostop_kind_schema());

    // Nothing is required and each member admits null, so {} is a valid change. "template" is a
    // boolean here, while in the creation body the same name holds a string; the two goldens must
    // not be merged or copied over each other.
    EXPECT_EQ(change_ve_request_schema(), json::parse(R"J({"type":"object","properties":{
        "name":{"type":["string","null"],"description":"Updated VE name"},
        "vcpus":{"type":["integer","null"],"format":"int32","minimum":0,"description":"Number of virtual CPUs"},
        "memory":{"type":["integer","null"],"format":"int64","minimum":0,"description":"Memory size in bytes"},
        "cpu_limit":{"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/VeCpuLimit",
                     "description":"CPU limit configuration"}]},
        "cpu_hotplug":{"type":["boolean","null"],"description":"Enable CPU hotplug"},
        "mem_hotplug":{"type":["boolean","null"],"description":"Enable memory hotplug"},
        "io_priority":{"type":["integer","null"],"format":"int32","minimum":0,"description":"IO priority"},
        "io_limit":{"type":["integer","null"],"format":"int32","minimum":0,
                    "description":"IO bandwidth limit (bytes per second)"},
        "iops_limit":{"type":["integer","null"],"format":"int32","minimum":0,
                      "description":"IOPS limit (operations per second)"},
        "hostname":{"type":["string","null"],"description":"Hostname for the VE"},
        "autostart":{"oneOf":[{"type":"null"},
                     {"$ref":"#/components/schemas/VeAutostartKind","description":"Enable autostart"}]},
        "autostop":{"oneOf":[{"type":"null"},
                    {"$ref":"#/components/schemas/VeAutostopKind","description":"Autostop mode for the VE"}]},
        "mem_guarantee":{"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/VeMemGuarantee",
                         "description":"Memory guarantee configuration"}]},
        "efi_boot":{"type":["boolean","null"],"description":"UEFI boot enabled"},
        "nested_virt":{"type":["boolean","null"],"description":"Enable nested virtualization"},
        "boot_device_menu":{"type":["boolean","null"],"description":"Enable boot device menu"},
        "description":{"type":["string","null"],"description":"Description"},
        "os_distro":{"type":["string","null"],
                     "description":"Operating system distribution (e.g., \"ubuntu-20.04\", \"windows-10\")"},
        "template":{"type":["boolean","null"],"description":"Change VE to VE template"}}})J"));
    // These four names are also the last four of the creation list, since the change body has no
    // disks, cdroms or ifaces. A document that takes both lists therefore meets them twice.
    Components changed;
    change_ve_request_schemas(changed);
    EXPECT_EQ(names_of(changed),
              (std::vector<std::string>{"VeCpuLimit", "VeAutostartKind", "VeAutostopKind", "VeMemGuarantee"}));

    // Only "mode" is required. The rule that IMAGE mode needs a size is carried by the
    // description, so {"mode":"IMAGE"} passes the schema and the condition has to be checked
    // elsewhere.
    EXPECT_EQ(add_ve_disk_request_schema(), json::parse(R"J({"type":"object","required":["mode"],"properties":{
        "bus":{"type":["string","null"],"description":"Disk bus type (IDE, SCSI, VIRTIO)"},
        "index":{"type":["integer","null"],"format":"int32","minimum":0,
                 "description":"Specific disk index position (optional, will auto-assign if not provided)"},
        "mode":{"type":"string","description":"Disk mode (\"IMAGE\" or \"DEVICE\")"},
        "path":{"type":["string","null"],"description":"Path to disk image or device (optional)"},
        "size":{"type":["integer","null"],"format":"int64","minimum":0,
                "description":"Disk size in bytes (required for IMAGE mode)"}}})J"));
    // "force" may be absent, null or a boolean, so {} is a valid stop body.
    EXPECT_EQ(stop_ve_request_schema(),
              json::parse(R"J({"type":"object","properties":{"force":{"type":["boolean","null"]}}})J"));
    EXPECT_EQ(migrate_ve_request_schema(), json::parse(R"J({"type":"object","required":["target_node_id"],
        "properties":{"target_node_id":{"type":"string","description":"Target node ID"},
        "name":{"type":["string","null"],"description":"New VM name on destination"},
        "path":{"type":["string","null"],"description":"Destination path"}}})J"));
    // A bare object type accepts {} and also an object with members. One schema serves the eleven
    // operation bodies that are registered by name in document_with_all_components().
    EXPECT_EQ(memberless_body_schema(), json::parse(R"J({"type":"object"})J"));
    // An "allOf" with a single branch accepts exactly what TaskResponse accepts. The wrapper adds
    // a description and no member of its own.
    EXPECT_EQ(vm_operation_response_schema(), json::parse(R"J({"allOf":[{"$ref":"#/components/schemas/TaskResponse",
        "description":"Task information for the async operation"}]})J"));
    Components answered;
    // The body names TaskResponse only, yet three more components come with it. The collector has
    // to go past direct references, or a document built from its list would hold references that
    // lead nowhere.
    vm_operation_response_schemas(answered);
    EXPECT_EQ(names_of(answered),
              (std::vector<std::string>{"TaskResponse", "OperationType", "ResourceType", "TaskStatus"}));
}

TEST(VeSchemas, ResourceRecordsAndEnvelopes) {
    // "autostart" and "autostop" are plain nullable strings in this record, not references to the
    // enumerations used by the request bodies. That is why VeAutostartKind and VeAutostopKind are
    // missing from the component lists at the end of this test.
    EXPECT_EQ(ve_extra_schema(), json::parse(R"J({"type":"object","properties":{
        "autostart":{"type":["string","null"],"description":"VE autostart"},
        "autostop":{"type":["string","null"],"description":"VE autostop"},
        "cpu_limit":{"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/VeCpuLimit","description":"VE limit"}]},
        "mem_guarantee":{"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/VeMemGuarantee",
                         "description":"VE memory guarantee"}]},
        "cpu_hotplug":{"type":["boolean","null"],"description":"VE CPU hotplug"},
        "mem_hotplug":{"type":["boolean","null"],"description":"VE memory hotplug"},
        "io_priority":{"type":["integer","null"],"format":"int32","minimum":0,"description":"VE IO priority"},
        "io_limit":{"type":["integer","null"],"format":"int32","minimum":0,"description":"VE IO limit"},
        "iops_limit":{"type":["integer","null"],"format":"int32","minimum":0,"description":"VE IOPS limit"},
        "efi_boot":{"type":["boolean","null"],"description":"VE UEFI boot enabled"},
        "description":{"type":["string","null"],"description":"VE description"},
        "nested_virt":{"type":["boolean","null"],"description":"VE nested virtualization"},
        "boot_device_menu":{"type":["boolean","null"],"description":"VE bood device menu"}}})J"));
    // A value must satisfy both branches of the "allOf". For "description", VeExtra allows a
    // string or null and the second branch requires a string, so null is refused in a full record.
    // The sixteen members of the second branch are all required. "disks", "cdroms" and "ifaces"
    // have no type, so any JSON value fits, even null, but the keys must be present.
    EXPECT_EQ(virtual_environment_schema(), json::parse(R"J({"description":"Virtual Environment response model",
        "allOf":[{"$ref":"#/components/schemas/VeExtra"},{"type":"object",
        "required":["uuid","name","kind","state","vcpus","memory","node_id","disks","cdroms","ifaces","is_template",
                    "hostname","description","os_distro","created_at","updated_at"],
        "properties":{
        "uuid":{"type":"string","description":"VE UUID"},"name":{"type":"string","description":"VE name"},
        "kind":{"type":"string","description":"VE kind/type"},"state":{"type":"string","description":"VE state"},
        "vcpus":{"type":"integer","format":"int32","minimum":0,"description":"Number of virtual CPUs"},
        "memory":{"type":"integer","format":"int64","minimum":0,"description":"Memory size in bytes"},
        "node_id":{"type":"string","description":"Node ID where this VE belongs"},
        "disks":{"description":"VE disks configuration"},"cdroms":{"description":"VE CD-ROM configuration"},
        "ifaces":{"description":"VE network interfaces configuration"},
        "is_template":{"type":"boolean","description":"Whether this VE is a template"},
        "hostname":{"type":"string","description":"Hostname"},
        "description":{"type":"string","description":"VE description"},
        "os_distro":{"type":"string",
                     "description":"Operating system distribution (e.g., \"ubuntu-20.04\", \"windows-10\")"},
        "created_at":{"type":"string","description":"Timestamp when record was created (RFC 3339 format)"},
        "updated_at":{"type":"string","description":"Timestamp when record was last updated (RFC 3339 format)"}}}]})J"));
    // "allOf" puts "tasks" beside the VE members in the same object, not in a nested one. "tasks"
    // may be absent or null, and the "zero or one" is description only: no "maxItems" limits the
    // array.
    EXPECT_EQ(ve_with_tasks_schema(), json::parse(R"J({
        "description":"Virtual Environment with optional tasks for list responses","allOf":[
        {"$ref":"#/components/schemas/VirtualEnvironment","description":"Flattened VirtualEnvironment fields"},
        {"type":"object","properties":{"tasks":{"type":["array","null"],
         "items":{"$ref":"#/components/schemas/TaskResponse"},
         "description":"Running task associated with this VE (zero or one)"}}}]})J"));
    // Has the same shape as VeWithTasks but no description on the record and other words on
    // "tasks". The lists refer to VeWithTasks, so a change to the shape of one usually has to be
    // repeated in the other.
    EXPECT_EQ(virtual_environment_response_schema(), json::parse(R"J({"allOf":[
        {"$ref":"#/components/schemas/VirtualEnvironment","description":"Flattened VirtualEnvironment fields"},
        {"type":"object","properties":{"tasks":{"type":["array","null"],
         "items":{"$ref":"#/components/schemas/TaskResponse"},"description":"Running tasks associated with this VE"}}}]})J"));
    // "ves" must be present but may be an empty array, as there is no "minItems". "meta" may be
    // left out or null.
    EXPECT_EQ(ves_response_schema(), json::parse(R"J({"type":"object","required":["ves"],"properties":{
        "ves":{"type":"array","items":{"$ref":"#/components/schemas/VeWithTasks"},
               "description":"List of virtual environments on the node"},
        "meta":{"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/ListMeta","description":"List metadata"}]}}})J"));
    // Differs from the VE list in the member name and its description. Both envelopes refer to
    // VeWithTasks and ListMeta, so the one collector ve_list_schemas() covers them both.
    EXPECT_EQ(ve_templates_response_schema(), json::parse(R"J({"type":"object","required":["templates"],"properties":{
        "templates":{"type":"array","items":{"$ref":"#/components/schemas/VeWithTasks"},
                     "description":"List of virtual environment templates on the node"},
        "meta":{"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/ListMeta","description":"List metadata"}]}}})J"));
    EXPECT_EQ(ve_not_found_response_schema(), json::parse(R"J({"type":"object","required":["error","node_id","ve_id"],
        "properties":{"error":{"type":"string","description":"Error message"},
        "node_id":{"type":"string","description":"The node ID"},
        "ve_id":{"type":"string","description":"The VE UUID that was not found"}}})J"));

    Components record;
    // VirtualEnvironment refers to VeExtra, and VeExtra to the other two, so the list follows
    // references through a second record. The record that was asked for is again left out.
    virtual_environment_schemas(record);
    EXPECT_EQ(names_of(record), (std::vector<std::string>{"VeExtra", "VeCpuLimit", "VeMemGuarantee"}));
    Components single;
    // Direct references come first, then what each of them needs: VirtualEnvironment and
    // TaskResponse, then the three components of the list above, then the three that accompany
    // TaskResponse in the operation response.
    ve_with_tasks_schemas(single);
    EXPECT_EQ(names_of(single),
              (std::vector<std::string>{"VirtualEnvironment", "TaskResponse", "VeExtra", "VeCpuLimit", "VeMemGuarantee",
                                        "OperationType", "ResourceType", "TaskStatus"}));
    Components lists;
    // Follows the same pattern one level up: two direct references, then the eight names of the
    // previous list, then three sort components that the list goldens do not name themselves,
    // thirteen in total with no repeats.
    ve_list_schemas(lists);
    EXPECT_EQ(names_of(lists),
              (std::vector<std::string>{"VeWithTasks", "ListMeta", "VirtualEnvironment", "TaskResponse", "VeExtra",
                                        "VeCpuLimit", "VeMemGuarantee", "OperationType", "ResourceType", "TaskStatus",
                                        "SortField", "Field", "SortDirection"}));
}

// Every component of these records, registered under its name, in one document.
json document_with_all_components() {
    json doc = api_doc();
    // A reference into `doc`, so the writes below land in the document itself. Components that
    // api_doc() may already hold stay in place and are compared with later ones of the same name.
    auto& schemas = doc["components"]["schemas"];
    Components all;
    // The collectors fill one shared list, in which a name may occur more than once: VeCpuLimit is
    // needed by the creation body, the change body and the VE lists. The loop further down deals
    // with repeats.
    create_ve_request_schemas(all);
    change_ve_request_schemas(all);
    ve_list_schemas(all);
    vm_operation_response_schemas(all);
    nodes_response_schemas(all);
    create_node_response_schemas(all);
    delete_node_response_schemas(all);
    // Bodies and envelopes that have to be registered by hand, since the VE collectors give what a
    // record refers to and not the record. The schema functions return bare JSON, so the names are
    // set here and must match the "$ref" texts used elsewhere, such as CreateVeRequest in the path
    // below.
    const std::vector<std::pair<std::string, json>> named = {
        {"CreateVeRequest", create_ve_request_schema()},
        {"ChangeVeRequest", change_ve_request_schema()},
        {"AddVeDiskRequest", add_ve_disk_request_schema()},
        {"AddVeIfaceRequest", add_ve_iface_request_schema()},
        {"StopVeRequest", stop_ve_request_schema()},
        {"MigrateVeRequest", migrate_ve_request_schema()},
        {"VmOperationResponse", vm_operation_response_schema()},
        {"VirtualEnvironmentResponse", virtual_environment_response_schema()},
        {"VesResponse", ves_response_schema()},
        {"VeTemplatesResponse", ve_templates_response_schema()},
        {"VeNotFoundResponse", ve_not_found_response_schema()},
        {"NodesResponse", nodes_response_schema()},
        {"ManagementStatusResponse", management_status_response_schema()},
        {"NodeNotFoundResponse", node_not_found_response_schema()},
        {"NodeOperationError", node_operation_error_schema()},
        {"CreateNodeRequest", create_node_request_schema()},
        {"CreateNodeResponse", create_node_response_schema()},
        {"DeleteNodeResponse", delete_node_response_schema()},
    };
    for (const auto& [name, schema] : named) all.push_back({name, schema});
    for (const char* name : {"StartVeRequest", "RebootVeRequest", "RestartVeRequest", "PauseVeRequest",
                             "ResumeVeRequest", "SuspendVeRequest", "ResetVeRequest", "DeleteVeRequest",
                             "RemoveVeDiskRequest", "RemoveVeIfaceRequest", "DeleteVnRequest"})
        all.push_back({name, memberless_body_schema()});
    // A repeated name is fine as long as its schema is equal: the second VeCpuLimit is compared
    // with the stored one and then written over it. On a difference the test fails but goes on,
    // and the later schema stays in the document. This has to be EXPECT, because gtest's ASSERT
    // macros return without a value and do not compile in a function that returns json.
    for (auto& c : all) {
        if (schemas.contains(c.name)) {
            EXPECT_EQ(schemas[c.name], c.schema) << c.name << " registered twice, differently";
        }
        schemas[c.name] = c.schema;
    }
    // One operation that refers to the creation body, so the document has a path.
    doc["paths"]["/v1/nodes/{node_id}/ves/create"]["post"] = json::parse(R"J({"operationId":"create_node_ve",
        "parameters":[{"name":"node_id","in":"path","required":true,"schema":{"type":"string"}}],
        "requestBody":{"required":true,"content":{"application/json":{"schema":
            {"$ref":"#/components/schemas/CreateVeRequest"}}}},
        "responses":{"202":{"description":"Task created","content":{"application/json":{"schema":
            {"$ref":"#/components/schemas/VmOperationResponse"}}}}}})J");
    return doc;
}

// Every "$ref" of `value`, anywhere.
void collect_refs(const json& value, std::vector<std::string>& out) {
    // Objects and arrays are walked to any depth and other values end the recursion. In
    // {"oneOf":[{"type":"null"},{"$ref":"X"}]} the walk goes through the array into its second
    // item and adds "X". A reference used twice is listed twice.
    if (value.is_object()) {
        for (const auto& [key, item] : value.items()) {
            // The string check keeps a property that is merely named "$ref", whose value would be
            // a schema object, from being taken for a reference. Such an object is still searched.
            if (key == "$ref" && item.is_string()) out.push_back(item.get<std::string>());
            collect_refs(item, out);
        }
    } else if (value.is_array()) {
        for (const auto& item : value) collect_refs(item, out);
    }
}

// Checks the references first, which names the exact one that is broken, then hands the document
// to the external validator. The last part removes a component and expects a failure, proving that
// the validator's success means something.
TEST(VeSchemas, OneDocumentOfAllComponentsIsValidOpenApi) {
    json doc = document_with_all_components();
    std::vector<std::string> refs;
    collect_refs(doc, refs);
    const std::string prefix = "#/components/schemas/";
    for (const auto& ref : refs) {
        // rfind with position 0 can match only at the start, so this tests for the prefix. It is
        // an ASSERT because the next line cuts the prefix off, and substr throws if the text is
        // shorter than that. With the 21 characters removed, "#/components/schemas/VeCpuLimit"
        // gives "VeCpuLimit". The whole rest is taken as the name, so a reference to a place
        // inside a component would fail.
        ASSERT_EQ(ref.rfind(prefix, 0), 0u) << ref;
        EXPECT_TRUE(doc["components"]["schemas"].contains(ref.substr(prefix.size()))) << ref;
    }

    const auto validator = std::filesystem::path(QUELM_SOURCE_DIR) / "web/node_modules/.bin/validate-api";
    // Stops the test with a failure when the web modules are not installed, rather than skipping
    // it. The message tells how to get them.
    ASSERT_TRUE(std::filesystem::exists(validator)) << "scripts/setup installs web/node_modules";
    quelm_testing::TempDir dir;
    const auto file = dir / "openapi.json";
    // The stream is a temporary, so it is flushed and closed at the end of this statement. With a
    // named stream still open, the validator could read a file that is empty or cut short.
    std::ofstream(file) << doc.dump(2);
    auto run = quelm_testing::run_program(validator, {file.string()});
    // Both the exit status and the printed verdict must agree, so a program that ends with 0
    // without having judged the document does not pass. Its output is added to the failure
    // message.
    EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("\"valid\": true"), std::string::npos) << run.out << run.err;

    // The validator resolves every reference: without one component the document fails.
    doc["components"]["schemas"].erase("VeCpuLimit");
    // The file is reused and the new text is shorter, so the old content has to go: a leftover
    // tail would make the JSON malformed and the validator would fail for another reason than the
    // one tested.
    std::ofstream(file, std::ios::trunc) << doc.dump(2);
    auto broken = quelm_testing::run_program(validator, {file.string()});
    EXPECT_EQ(broken.exit_status, 1);
    // The message shows that the failure comes from the removed component and not from a crash or
    // a bad argument, which could also give a nonzero status. It depends on the validator's exact
    // wording, so an upgrade of the web modules may require a change here.
    EXPECT_NE(broken.out.find("Can't resolve #/components/schemas/VeCpuLimit"), std::string::npos) << broken.out;
}

}  // namespace
}  // namespace quelm_controller::api::schema
