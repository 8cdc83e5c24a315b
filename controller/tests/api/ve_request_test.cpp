// The VE operation bodies read through the JSON body extractor (status and exact refusal
// text, or the record), and their conversion into the compute records as stored.
#include <gtest/gtest.h>

#include "api/schema/ve_convert.hpp"
#include "api/schema/ve_request.hpp"
#include "dto/compute/json.hpp"
#include "quelm/common/log.hpp"
#include "quelm/server/extract_body.hpp"

#include <sstream>

namespace quelm_controller::api::schema {
namespace {

using nlohmann::ordered_json;

// In these tests kSyntax goes with status 400 and kData with 422, so a row that changes its status
// needs the other prefix as well.
const std::string kSyntax = "Failed to parse the request body as JSON: ";
const std::string kData = "Failed to deserialize the JSON body into the target type: ";

quelm_server::Request body_request(std::string body) {
    quelm_server::Request req;
    req.method = "POST";
    req.target = "/v1/nodes/n1/ves/create";
    // The extractor wants this header and refuses with 415 without it, as the end of the
    // OperationBodies test shows. The path is the same for each record type, since only the body
    // matters here.
    req.headers.add("Content-Type", "application/json");
    req.body = std::move(body);
    return req;
}

template <class T>
tl::expected<T, quelm_server::Response> read(std::string body) {
    return quelm_server::extract::json_body<T>(body_request(std::move(body)));
}

// A refusal row: status and text; status 0 means the body reads.
struct Refusal {
    std::string body;
    int status;
    // Not looked at when the status is 0, so such rows leave it empty.
    std::string text;
};

// Reads `body` as T: with `status` 0 it must read and the record is returned; otherwise it
// must be refused with that status and `text`.
template <class T>
std::optional<T> read_expecting(const std::string& body, int status, const std::string& text) {
    auto r = read<T>(body);
    // On a mismatch the refusal's own text is printed, which tells why a body that should read did
    // not.
    EXPECT_EQ(r.has_value(), status == 0) << (r ? std::string() : std::string(r.error().body.view()));
    // The record is returned even when a refusal was expected, so a caller that goes on to use it
    // must check the status too.
    if (r) return std::move(*r);
    // With status 0 and no record the failure is already reported above, and there is no expected
    // text to compare.
    if (status != 0) {
        EXPECT_EQ(r.error().status, status);
        EXPECT_EQ(r.error().body, text);
    }
    return std::nullopt;
}

template <class T>
void expect_refusals(const std::vector<Refusal>& rows) {
    for (const auto& row : rows) {
        // Names the row in a failure message; the cut keeps the deeply nested bodies from flooding
        // it.
        SCOPED_TRACE(row.body.substr(0, 200));
        read_expecting<T>(row.body, row.status, row.text);
    }
}

// The stored JSON of the compute record with the members of `patch` replaced, in the
// record's member order.
std::string stored_with(const std::string& base, const std::string& patch) {
    // ordered_json keeps the members in the order of the text, so the dump can be compared with
    // the record's own text character by character.
    ordered_json out = ordered_json::parse(base);
    const ordered_json changes = ordered_json::parse(patch);
    for (const auto& [key, value] : changes.items()) {
        // Writing to an unknown key would append it and produce a confusing difference later, so a
        // misspelt member is reported here by name.
        EXPECT_TRUE(out.contains(key)) << key;
        // Replaces the whole value, objects included, and keeps the member's place. A null in the
        // patch is stored as null and does not remove the member.
        out[key] = value;
    }
    return out.dump();
}

// The closing brace is left off so that a test can append more members. The text is 47 characters
// long, which gives the columns in the tables: with ,"hostname":null,"hostname" appended, the
// second key ends at 47 + 27 = 74.
const std::string kMinimal = R"({"name":"a","kind":"VM","vcpus":2,"memory":1024)";
// What the minimal body becomes after conversion: the kind "VM" is stored as "Vm", the three
// device lists that were not sent are stored as empty lists, and the other absent members as null.
const std::string kMinimalStored =
    R"({"uuid":null,"name":"a","kind":"Vm","vcpus":2,"memory":1024,"description":null,"disks":[],"cdroms":[],)"
    R"("ifaces":[],"cpu_limit":null,"cpu_hotplug":null,"mem_hotplug":null,"io_priority":null,"io_limit":null,)"
    R"("iops_limit":null,"hostname":null,"autostart":null,"mem_guarantee":null,"start":null,"efi_boot":null,)"
    R"("os_distro":null,"template":null,"os_template":null,"autostop":null,"nested_virt":null,)"
    R"("boot_device_menu":null})";

// Nested arrays `depth` levels deep.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(CreateVeRequestBody, ReadsOrRefusesWithExactTexts) {
    struct Row {
        std::string body;
        int status;            // 0: reads
        std::string expected;  // refusal text, or the patch over the minimal stored record
    };
    // A number of the wrong size is an invalid value, one of the wrong form an invalid type: vcpus
    // 4294967296 against 2.0. 2e0 is reported as 2.0, and a memory of 2^64 is already a floating
    // point number. A misspelt autostart is a 422, but a number in its place is a 400. In the
    // nesting rows 127 arrays read, and the 128th opening bracket is refused at column 47 + 5 +
    // 128 = 180. This record refuses an array as a body, although its disks and limits accept one.
    const std::vector<Row> rows = {
        {kMinimal + "}", 0, "{}"},
        {"{}", 422, kData + "missing field `name` at line 1 column 2"},
        {R"({"name":"a","kind":"VM"})", 422, kData + "missing field `vcpus` at line 1 column 24"},
        {R"({"memory":1,"vcpus":1})", 422, kData + "missing field `name` at line 1 column 22"},
        {R"({"Name":"a","kind":"VM","vcpus":1,"memory":1})", 422, kData + "missing field `name` at line 1 column 45"},
        {R"({"name":null,"kind":"VM","vcpus":1,"memory":1})", 422,
         kData + "name: invalid type: null, expected a string at line 1 column 12"},
        {kMinimal + R"(,"hostname":null,"hostname":"a"})", 422,
         kData + "duplicate field `hostname` at line 1 column 74"},
        {kMinimal + R"(,"uuid":null,"uuid":"u"})", 422, kData + "duplicate field `uuid` at line 1 column 66"},
        {R"({"name":"a","kind":"VM","vcpus":4294967295,"memory":1})", 0, R"({"vcpus":4294967295,"memory":1})"},
        {R"({"name":"a","kind":"VM","vcpus":4294967296,"memory":1})", 422,
         kData + "vcpus: invalid value: integer `4294967296`, expected u32 at line 1 column 42"},
        {R"({"name":"a","kind":"VM","vcpus":-1,"memory":1})", 422,
         kData + "vcpus: invalid value: integer `-1`, expected u32 at line 1 column 34"},
        {R"({"name":"a","kind":"VM","vcpus":2.0,"memory":1})", 422,
         kData + "vcpus: invalid type: floating point `2.0`, expected u32 at line 1 column 35"},
        {R"({"name":"a","kind":"VM","vcpus":2e0,"memory":1})", 422,
         kData + "vcpus: invalid type: floating point `2.0`, expected u32 at line 1 column 35"},
        {R"({"name":"a","kind":"VM","vcpus":1,"memory":18446744073709551615})", 0,
         R"({"vcpus":1,"memory":18446744073709551615})"},
        {R"({"name":"a","kind":"VM","vcpus":1,"memory":18446744073709551616})", 422,
         kData + "memory: invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 63"},
        {kMinimal + R"(,"autostart":"enabled"})", 422,
         kData + "autostart: unknown variant `enabled`, expected one of `ENABLED`, `DISABLED`, `AUTO` at line 1 "
                 "column 69"},
        {kMinimal + R"(,"autostart":1})", 400, kSyntax + "autostart: expected value at line 1 column 61"},
        {kMinimal + R"(,"autostart":[true]})", 400, kSyntax + "autostart: expected value at line 1 column 61"},
        {kMinimal + R"(,"autostart":{"AUTO":null}})", 0, R"({"autostart":"Auto"})"},
        {kMinimal + R"(,"autostart":null,"autostop":"SUSPEND"})", 0, R"({"autostop":"Suspend"})"},
        {kMinimal + R"(,"autostop":"stop"})", 422,
         kData + "autostop: unknown variant `stop`, expected `STOP` or `SUSPEND` at line 1 column 65"},
        {kMinimal + R"(,"is_template":"yes"})", 422,
         kData + "is_template: invalid type: string \"yes\", expected a boolean at line 1 column 67"},
        {kMinimal + R"(,"is_template":true,"cpu_count":4,"memory_mb":2048,"extra":1,"extra":{"a":[1]}})", 0, "{}"},
        {kMinimal + R"(,"x":)" + nested(127) + "}", 0, "{}"},
        {kMinimal + R"(,"x":)" + nested(128) + "}", 400,
         kSyntax + "x: recursion limit exceeded at line 1 column 180"},
        {kMinimal + R"(,"x":[1,}})", 400, kSyntax + "x: expected value at line 1 column 56"},
        {"[\"a\",\"VM\",1,1]", 422, kData + "invalid type: sequence, expected struct CreateVeRequest at line 1 column 0"},
        {"\"a\"", 422, kData + "invalid type: string \"a\", expected struct CreateVeRequest at line 1 column 3"},
        {"", 400, kSyntax + "EOF while parsing a value at line 1 column 0"},
        {kMinimal + R"(,"disks":[{"mode":"IMAGE","size":-1}]})", 422,
         kData + "disks[0].size: invalid value: integer `-1`, expected u64 at line 1 column 82"},
        {kMinimal + R"(,"disks":[{"mode":"IMAGE"},{"path":"/p"}]})", 422,
         kData + "disks[1]: missing field `mode` at line 1 column 87"},
        {kMinimal + R"(,"disks":[["IMAGE"]]})", 422,
         kData + "disks[0]: invalid length 1, expected struct CreateVeDisk with 5 elements at line 1 column 66"},
        {kMinimal + R"(,"disks":[["DEVICE",1,10,"/dev/sda","SCSI"]],"cdroms":null,"ifaces":[]})", 0,
         R"({"disks":[{"mode":"Device","index":1,"size":10,"path":"/dev/sda","bus":"Scsi"}]})"},
        {kMinimal + R"(,"disks":[["DEVICE",1,10,"/dev/sda","SCSI",1]]})", 400,
         kSyntax + "disks[0]: trailing characters at line 1 column 91"},
        {kMinimal + R"(,"cpu_limit":{"kind":"MHZ"}})", 422,
         kData + "cpu_limit: missing field `value` at line 1 column 74"},
        {kMinimal + R"(,"cpu_limit":["MHZ",500],"mem_guarantee":{"value":50,"kind":"PERCENT","x":1}})", 0,
         R"({"cpu_limit":{"kind":"MHZ","value":500},"mem_guarantee":{"kind":"PERCENT","value":50}})"},
        {kMinimal + R"(,"cpu_limit":["MHZ"]})", 422,
         kData + "cpu_limit: invalid length 1, expected struct VeCpuLimit with 2 elements at line 1 column 67"},
        {kMinimal + R"(,"ifaces":[{"mode":"ROUTED","ips":["10.0.0.1",5]}]})", 422,
         kData + "ifaces[0].ips[1]: invalid type: integer `5`, expected a string at line 1 column 94"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.body.substr(0, 200));
        // `expected` has two meanings. For a row with status 0 it is a patch, which read_expecting
        // does not look at; otherwise it is the refusal text.
        auto r = read_expecting<CreateVeRequest>(row.body, row.status, row.expected);
        // The status is checked again because a body that reads against expectation also gives a
        // record, and its `expected` is a refusal text that stored_with could not parse as JSON.
        if (r && row.status == 0) {
            // Comparing the full stored record, not just the patched members, also shows that the
            // other members kept their minimal values.
            EXPECT_EQ(dto::compute::to_json_text(to_create_ve(std::move(*r))), stored_with(kMinimalStored, row.expected));
        }
    }
}

TEST(CreateVeRequestBody, KeepsOtherMembersApartFromTheNamedOnes) {
    auto minimal = read<CreateVeRequest>(kMinimal + "}");
    ASSERT_TRUE(minimal);
    EXPECT_TRUE(minimal->additional_members.empty());
    // A list that was not sent is told apart from an empty one here; the difference ends in the
    // conversion, where both are stored as [].
    EXPECT_FALSE(minimal->disks);
    EXPECT_FALSE(minimal->is_template);

    // Three members do not belong to the record: "Name", since case counts, "extra" and "n". An
    // unnamed member may be repeated, and the last value wins, while a repeated named one is
    // refused. A null is kept as an entry and not dropped.
    auto r = read<CreateVeRequest>(kMinimal +
                                   R"(,"Name":"b","extra":1,"extra":{"deep":[1,{"x":null}]},"n":null,)"
                                   R"("is_template":true,"disks":[]})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->name, "a");
    EXPECT_EQ(r->is_template, true);
    ASSERT_TRUE(r->disks);
    EXPECT_TRUE(r->disks->empty());
    ASSERT_EQ(r->additional_members.size(), 3u);
    EXPECT_EQ(r->additional_members.at("Name"), "b");
    EXPECT_EQ(r->additional_members.at("extra"), nlohmann::json::parse(R"({"deep":[1,{"x":null}]})"));
    EXPECT_TRUE(r->additional_members.at("n").is_null());
    // Names are compared after their escapes are resolved.
    auto escaped = read<CreateVeRequest>(R"({"n\u0061me":"a","kind":"","vcpus":0,"memory":0})");
    ASSERT_TRUE(escaped);
    EXPECT_EQ(escaped->name, "a");
}

TEST(InterfaceRecords, ThirteenElementArrayReadByEachRecordsOrder) {
    // An array has no names, so the same thirteen elements land differently in the two records.
    // CreateVeIface has index in second place, AddVeIfaceRequest has it last, and everything in
    // between shifts by one.
    const std::string array = R"(["DEVICE",null,"n1",null,["10.0.0.2"],null,null,null,true,false,true,false,null])";
    auto created = read<CreateVeRequest>(kMinimal + R"(,"ifaces":[)" + array + "]}");
    ASSERT_TRUE(created);
    auto ve = to_create_ve(std::move(*created));
    // Here the third element "n1" is the network and the fifth is the list of ips. The mode DEVICE
    // together with a network is stored as Bridged.
    EXPECT_EQ(dto::compute::to_json_text(ve.ifaces),
              R"([{"mode":"Bridged","index":null,"network_id":"n1","mac":null,"ips":["10.0.0.2"],)"
              R"("nameservers":null,"searchdomains":null,"gateway":null,"dhcp_v4":true,"dhcp_v6":false,)"
              R"("mac_filter":true,"ip_filter":false,"promiscuous":null}])");
    auto added = read<AddVeIfaceRequest>(array);
    ASSERT_TRUE(added);
    // In this order "n1" is the mac and the address list falls to nameservers; neither text is
    // checked for its form. The first true, in ninth place, is dhcp_v6 instead of dhcp_v4, and
    // DEVICE stays Device.
    EXPECT_EQ(dto::compute::to_json_text(to_add_ve_iface("ve-1", std::move(*added))),
              R"({"ve_uuid":"ve-1","mode":"Device","network_id":null,"mac":"n1","ips":null,)"
              R"("nameservers":["10.0.0.2"],"searchdomains":null,"gateway":null,"dhcp_v4":null,"dhcp_v6":true,)"
              R"("mac_filter":false,"ip_filter":true,"promiscuous":false,"index":null})");

    // Too few and too many elements are refused differently: twelve give a 422 for the length,
    // while a fourteenth gives a 400, because the reader stops after thirteen and finds more text
    // at column 72. A comma before the closing bracket is refused at that same column with its own
    // message.
    expect_refusals<AddVeIfaceRequest>({
        {R"(["BRIDGED","net",null,null,null,null,null,null,null,null,null,null,2])", 0, ""},
        {R"(["BRIDGED",null,null,null,null,null,null,null,null,null,null,null])", 422,
         kData + "invalid length 12, expected struct AddVeIfaceRequest with 13 elements at line 1 column 66"},
        {R"(["BRIDGED",null,null,null,null,null,null,null,null,null,null,null,null,null])", 400,
         kSyntax + "trailing characters at line 1 column 72"},
        {R"(["BRIDGED",null,null,null,null,null,null,null,null,null,null,null,null,])", 400,
         kSyntax + "trailing comma at line 1 column 72"},
        {R"({"mac":null,"mac":"aa","mode":"ROUTED"})", 422, kData + "duplicate field `mac` at line 1 column 17"},
        {R"({"Mode":"ROUTED"})", 422, kData + "missing field `mode` at line 1 column 17"},
        {R"({"mode":"ROUTED","index":4294967296})", 422,
         kData + "index: invalid value: integer `4294967296`, expected u32 at line 1 column 35"},
        {"5", 422, kData + "invalid type: integer `5`, expected struct AddVeIfaceRequest at line 1 column 1"},
    });
    // The table above only shows that this array reads; this shows where the first, second and
    // last elements went.
    auto index_last = read<AddVeIfaceRequest>(R"(["BRIDGED","net",null,null,null,null,null,null,null,null,null,null,2])");
    ASSERT_TRUE(index_last);
    EXPECT_EQ(index_last->index, 2u);
    EXPECT_EQ(index_last->network_id, "net");
    // The same array is refused for the other record because its second element is the index, and
    // "net" is no number. The error path [1] counts from zero.
    expect_refusals<CreateVeIface>({
        {R"(["BRIDGED","net",null,null,null,null,null,null,null,null,null,null,2])", 422,
         kData + "[1]: invalid type: string \"net\", expected u32 at line 1 column 16"},
        {"[]", 422, kData + "invalid length 0, expected struct CreateVeIface with 13 elements at line 1 column 2"},
        {R"({"mode":null})", 422, kData + "mode: invalid type: null, expected a string at line 1 column 12"},
    });
}

TEST(ChangeVeRequestBody, ReadsOrRefusesWithExactTexts) {
    std::string nulls;
    // The record has nineteen members, so this is the shortest array that reads. The comma is put
    // before each null but the first.
    for (int i = 0; i < 19; ++i) nulls += i ? ",null" : "null";
    struct Row {
        std::string body;
        int status;
        std::string expected;  // refusal text, or the stored compute record
    };
    // Each member of a change is optional, and one that was not sent is stored as null. Only the
    // VE id is set; it comes from the argument of the conversion and not from the body.
    const std::string none =
        R"({"ve_uuid":"ve-1","name":null,"vcpus":null,"memory":null,"cpu_limit":null,"cpu_hotplug":null,)"
        R"("mem_hotplug":null,"io_limit":null,"iops_limit":null,"hostname":null,"autostart":null,)"
        R"("mem_guarantee":null,"efi_boot":null,"description":null,"os_distro":null,"autostop":null,)"
        R"("io_priority":null,"nested_virt":null,"boot_device_menu":null,"template":null})";
    // Unlike the create body this one may be an array. Nineteen nulls store the same as {}, and a
    // twentieth is refused at column 97: one bracket, 76 letters, 19 commas, then the next
    // character. Unknown members may repeat but must still be well formed, as "extra":[1, shows.
    // An empty name is kept as "" and is not the same as null.
    const std::vector<Row> rows = {
        {"{}", 0, none},
        {R"({"name":null,"Name":"x","extra":1,"extra":2})", 0, none},
        {"[" + nulls + "]", 0, none},
        {"[]", 422, kData + "invalid length 0, expected struct ChangeVeRequest with 19 elements at line 1 column 2"},
        {"[" + nulls + ",null]", 400, kSyntax + "trailing characters at line 1 column 97"},
        {R"({"template":"yes"})", 422,
         kData + "template: invalid type: string \"yes\", expected a boolean at line 1 column 17"},
        {R"({"template":true,"n\u0061me":"","memory":4294967296,"autostart":"DISABLED"})", 0,
         stored_with(none, R"({"name":"","memory":4294967296,"autostart":"Disabled","template":true})")},
        {R"({"cpu_limit":["MHZ",5]})", 0, stored_with(none, R"({"cpu_limit":{"kind":"MHZ","value":5}})")},
        {R"({"cpu_limit":{}})", 422, kData + "cpu_limit: missing field `kind` at line 1 column 15"},
        {R"({"io_limit":4294967296})", 422,
         kData + "io_limit: invalid value: integer `4294967296`, expected u32 at line 1 column 22"},
        {R"({"vcpus":1,"vcpus":1})", 422, kData + "duplicate field `vcpus` at line 1 column 18"},
        {R"({"extra":[1,})", 400, kSyntax + "extra: expected value at line 1 column 13"},
        {R"({"name":"x",})", 400, kSyntax + "trailing comma at line 1 column 13"},
        {"null", 422, kData + "invalid type: null, expected struct ChangeVeRequest at line 1 column 4"},
        {"true", 422, kData + "invalid type: boolean `true`, expected struct ChangeVeRequest at line 1 column 4"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.body);
        auto r = read_expecting<ChangeVeRequest>(row.body, row.status, row.expected);
        if (r && row.status == 0) {
            // `expected` is the complete stored text here, not a patch, so it is compared
            // directly.
            EXPECT_EQ(dto::compute::to_json_text(to_change_ve("ve-1", std::move(*r))), row.expected);
        }
    }
}

TEST(OperationBodies, DiskStopMigrateAndMemberlessRefusals) {
    // The mode is free text at this stage, so "image" reads; what to do with it is left to the
    // conversion. -0 is read as the floating point number -0.0 and is therefore refused for a
    // size, unlike a plain 0. An array needs all five elements, even if four of them are null.
    expect_refusals<AddVeDiskRequest>({
        {R"({"mode":"image"})", 0, ""},
        {R"(["IMAGE",null,null,null,null])", 0, ""},
        {"{}", 422, kData + "missing field `mode` at line 1 column 2"},
        {R"({"mode":null})", 422, kData + "mode: invalid type: null, expected a string at line 1 column 12"},
        {R"({"mode":"IMAGE","size":-0})", 422,
         kData + "size: invalid type: floating point `-0.0`, expected u64 at line 1 column 25"},
        {R"({"mode":"IMAGE","size":1.5})", 422,
         kData + "size: invalid type: floating point `1.5`, expected u64 at line 1 column 26"},
        {R"({"mode":"IMAGE","size":"1"})", 422,
         kData + "size: invalid type: string \"1\", expected u64 at line 1 column 26"},
        {R"({"mode":"IMAGE","index":4294967296})", 422,
         kData + "index: invalid value: integer `4294967296`, expected u32 at line 1 column 34"},
        {R"({"mode":"IMAGE","bus":null,"bus":"IDE"})", 422, kData + "duplicate field `bus` at line 1 column 32"},
        {R"(["IMAGE",null,null,null])", 422,
         kData + "invalid length 4, expected struct AddVeDiskRequest with 5 elements at line 1 column 24"},
        {"null", 422, kData + "invalid type: null, expected struct AddVeDiskRequest at line 1 column 4"},
    });
    // The single member may be given by position, and the array must then have exactly one
    // element. {"Force":"x"} reads because the differently cased key is unknown and its value is
    // not looked at.
    expect_refusals<StopVeRequest>({
        {"[true]", 0, ""},
        {R"({"Force":"x"})", 0, ""},
        {"[]", 422, kData + "invalid length 0, expected struct StopVeRequest with 1 element at line 1 column 2"},
        {"[true,false]", 400, kSyntax + "trailing characters at line 1 column 7"},
        {R"({"force":"true"})", 422,
         kData + "force: invalid type: string \"true\", expected a boolean at line 1 column 15"},
        {R"({"force":null,"force":true})", 422, kData + "duplicate field `force` at line 1 column 21"},
    });
    EXPECT_EQ(read<StopVeRequest>("[true]")->force, true);
    // An explicit null leaves the member unset; it is not turned into false.
    EXPECT_EQ(read<StopVeRequest>(R"({"force":null})")->force, std::nullopt);
    // Only the target node is required in an object, but an array has to bring all three elements:
    // ["n2"] is refused for its length although the other two may be null.
    expect_refusals<MigrateVeRequest>({
        {R"(["n2",null,null])", 0, ""},
        {R"({"name":"x"})", 422, kData + "missing field `target_node_id` at line 1 column 12"},
        {R"({"target_node_id":5})", 422,
         kData + "target_node_id: invalid type: integer `5`, expected a string at line 1 column 19"},
        {R"(["n2"])", 422, kData + "invalid length 1, expected struct MigrateVeRequest with 3 elements at line 1 column 6"},
    });
    auto migrate = read<MigrateVeRequest>(R"({"target_node_id":"n2","name":null,"path":"/p"})");
    ASSERT_TRUE(migrate);
    EXPECT_EQ(migrate->target_node_id, "n2");
    EXPECT_EQ(migrate->name, std::nullopt);
    EXPECT_EQ(migrate->path, "/p");

    // A record without members still needs a well formed body. An object may hold anything and an
    // array must be empty, so the 1 in [1] counts as trailing text. The refusal texts name
    // StartVeRequest, so the table fits that record alone.
    const std::vector<Refusal> memberless = {
        {"{}", 0, ""},
        {"[]", 0, ""},
        {"[ ]", 0, ""},
        {R"({"x":1,"x":2,"force":true,"deep":[[{"a":[]}]]})", 0, ""},
        {"[1]", 400, kSyntax + "trailing characters at line 1 column 2"},
        {"[,]", 400, kSyntax + "trailing comma at line 1 column 3"},
        {R"({"x":})", 400, kSyntax + "x: expected value at line 1 column 6"},
        {"", 400, kSyntax + "EOF while parsing a value at line 1 column 0"},
        {"[", 400, kSyntax + "EOF while parsing a list at line 1 column 1"},
        {"null", 422, kData + "invalid type: null, expected struct StartVeRequest at line 1 column 4"},
        {"7", 422, kData + "invalid type: integer `7`, expected struct StartVeRequest at line 1 column 1"},
    };
    expect_refusals<StartVeRequest>(memberless);
    quelm_server::Request untyped = body_request("{}");
    // The body would read, so the refusal can come only from the missing content type.
    untyped.headers = {};
    auto refused = quelm_server::extract::json_body<StartVeRequest>(untyped);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 415);
    EXPECT_EQ(refused.error().body, "Expected request with `Content-Type: application/json`");
    auto other = read<DeleteVnRequest>("\"x\"");
    ASSERT_FALSE(other);
    // Another record without members, to show that the text names the type that was asked for.
    EXPECT_EQ(other.error().body, kData + "invalid type: string \"x\", expected struct DeleteVnRequest at line 1 column 3");
}

// Runs `convert` with the WARN lines of the schema target captured.
template <class F>
std::vector<std::string> warnings_of(F convert) {
    // Lets through only warnings of the schema target, which is where the conversions log. It has
    // to be set before `convert` runs.
    quelm_common::log::init("quelm_controller::api::schema=warn");
    ::testing::internal::CaptureStdout();
    convert();
    // Ends the capture and must be reached. An ASSERT that fails inside `convert` returns from
    // that lambda only, so this line still runs and later output is not swallowed.
    std::string out = ::testing::internal::GetCapturedStdout();
    quelm_common::log::init("");
    std::vector<std::string> lines;
    std::istringstream in(out);
    // Level and target as they appear in a log line. What stands before the marker, and any line
    // without it, is dropped, so the result holds the bare messages in the order they were logged.
    const std::string marker = "WARN  quelm_controller::api::schema: ";
    for (std::string line; std::getline(in, line);) {
        auto at = line.find(marker);
        if (at != std::string::npos) lines.push_back(line.substr(at + marker.size()));
    }
    return lines;
}

// The member `member` of a stored compute record.
std::string stored_member(const std::string& stored, const std::string& member) {
    // at() throws on a member the record does not have, so a misspelt name in a table fails
    // instead of comparing as null.
    return ordered_json::parse(stored).at(member).dump();
}

TEST(RequestConversion, EachTextRuleWithItsWarnings) {
    // Selects the record to read and its conversion, since the same text can be stored differently
    // by each of them.
    enum class Body { Create, AddDisk, AddIface, Change };
    struct Row {
        Body kind;
        std::string body;  // for Create: the members after the minimal ones
        std::string member;
        std::string stored;
        // In the order they are logged; an empty list means the conversion must stay silent.
        std::vector<std::string> warnings;
    };
    // Texts are matched exactly, so "vm" and " VM" both fall back to Ct with a warning. The
    // fallback depends on the request: the disk mode "image" becomes Image on create but Device
    // when a disk is added, and "bridged" with a network becomes Bridged on create but Routed when
    // an interface is added. Some changes are silent: on create a CD-ROM in mode DEVICE is stored
    // as Image, and an interface BRIDGED without a network as Routed, while an empty network id
    // still counts as one.
    const std::vector<Row> rows = {
        {Body::Create, R"("kind":"VM")", "kind", R"("Vm")", {}},
        {Body::Create, R"("kind":"CT")", "kind", R"("Ct")", {}},
        {Body::Create, R"("kind":"vm")", "kind", R"("Ct")", {R"(Unrecognised VE kind "vm", using Ct)"}},
        {Body::Create, R"("kind":" VM")", "kind", R"("Ct")", {R"(Unrecognised VE kind " VM", using Ct)"}},
        // The warning quotes the kind with its escapes; the log line doubles their backslashes.
        {Body::Create, R"("kind":"a\"b\n")", "kind", R"("Ct")", {R"(Unrecognised VE kind "a\\"b\\n", using Ct)"}},
        {Body::Create, R"("uuid":"not-a-uuid")", "uuid", R"("not-a-uuid")", {}},
        {Body::Create, R"("cpu_limit":{"kind":"MHZ","value":500})", "cpu_limit", R"({"kind":"MHZ","value":500})", {}},
        {Body::Create, R"("cpu_limit":{"kind":"PERCENT","value":5})", "cpu_limit", R"({"kind":"PERCENT","value":5})",
         {}},
        {Body::Create, R"("cpu_limit":{"kind":"mhz","value":500})", "cpu_limit", R"({"kind":"PERCENT","value":500})",
         {R"(Unrecognised CPU limit kind "mhz", using PERCENT)"}},
        {Body::Create, R"("mem_guarantee":{"kind":"PERCENT","value":50})", "mem_guarantee",
         R"({"kind":"PERCENT","value":50})", {}},
        {Body::Create, R"("mem_guarantee":{"kind":"AUTO","value":0})", "mem_guarantee", R"({"kind":"AUTO","value":0})",
         {}},
        {Body::Create, R"("mem_guarantee":{"kind":"","value":7})", "mem_guarantee", R"({"kind":"AUTO","value":7})",
         {R"(Unrecognised memory guarantee kind "", using AUTO)"}},
        {Body::Create, R"("disks":[{"mode":"DEVICE","path":"/dev/sdb","bus":"SCSI"},{"mode":"IMAGE","bus":"HOST_BLK"}])",
         "disks",
         R"([{"mode":"Device","index":null,"size":null,"path":"/dev/sdb","bus":"Scsi"},)"
         R"({"mode":"Image","index":null,"size":null,"path":null,"bus":"HostBlk"}])",
         {}},
        {Body::Create, R"("disks":[{"mode":"image","bus":"virtio"},{"mode":"IMAGE","bus":"VIRTIO"}])", "disks",
         R"([{"mode":"Image","index":null,"size":null,"path":null,"bus":null},)"
         R"({"mode":"Image","index":null,"size":null,"path":null,"bus":"Virtio"}])",
         {R"(Unrecognised disk mode "image", using Image)", R"(Unrecognised disk bus "virtio", using none)"}},
        {Body::Create, R"("cdroms":[{"mode":"DEVICE","path":"/dev/sr0"},{"mode":"cd","index":1}])", "cdroms",
         R"([{"mode":"Image","index":null,"path":"/dev/sr0"},{"mode":"Image","index":1,"path":null}])",
         {R"(Unrecognised CD-ROM mode "cd", using Image)"}},
        {Body::Create,
         R"("ifaces":[{"mode":"DEVICE","network_id":""},{"mode":"BRIDGED"},{"mode":"bridged","network_id":"n"}])",
         "ifaces",
         R"([{"mode":"Bridged","index":null,"network_id":"","mac":null,"ips":null,"nameservers":null,)"
         R"("searchdomains":null,"gateway":null,"dhcp_v4":null,"dhcp_v6":null,"mac_filter":null,"ip_filter":null,)"
         R"("promiscuous":null},)"
         R"({"mode":"Routed","index":null,"network_id":null,"mac":null,"ips":null,"nameservers":null,)"
         R"("searchdomains":null,"gateway":null,"dhcp_v4":null,"dhcp_v6":null,"mac_filter":null,"ip_filter":null,)"
         R"("promiscuous":null},)"
         R"({"mode":"Bridged","index":null,"network_id":"n","mac":null,"ips":null,"nameservers":null,)"
         R"("searchdomains":null,"gateway":null,"dhcp_v4":null,"dhcp_v6":null,"mac_filter":null,"ip_filter":null,)"
         R"("promiscuous":null}])",
         {R"(Unrecognised interface mode "bridged", using Bridged)"}},
        {Body::AddDisk, R"({"mode":"IMAGE","bus":"USB"})", "mode", R"("Image")", {}},
        {Body::AddDisk, R"({"mode":"DEVICE"})", "mode", R"("Device")", {}},
        {Body::AddDisk, R"({"mode":"image"})", "mode", R"("Device")", {R"(Unrecognised disk mode "image", using Device)"}},
        {Body::AddDisk, R"({"mode":"IMAGE","bus":"sata","path":"/i","size":0,"index":3})", "bus", "null",
         {R"(Unrecognised disk bus "sata", using none)"}},
        {Body::AddIface, R"({"mode":"BRIDGE"})", "mode", R"("Bridge")", {}},
        {Body::AddIface, R"({"mode":"DEVICE"})", "mode", R"("Device")", {}},
        {Body::AddIface, R"({"mode":"BRIDGED"})", "mode", R"("Bridged")", {}},
        {Body::AddIface, R"({"mode":"bridged","network_id":"n"})", "mode", R"("Routed")",
         {R"(Unrecognised interface mode "bridged", using Routed)"}},
        {Body::Change, R"({"mem_guarantee":{"kind":"percent","value":1},"autostop":"STOP"})", "mem_guarantee",
         R"({"kind":"AUTO","value":1})", {R"(Unrecognised memory guarantee kind "percent", using AUTO)"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.body);
        std::string stored;
        // The lambda returns nothing, which ASSERT needs, and hands its result out through
        // `stored`. Reading the body happens inside the capture too, so a warning from this target
        // at that stage would also be counted.
        auto warnings = warnings_of([&] {
            switch (row.kind) {
                case Body::Create: {
                    std::string body = R"({"name":"a","vcpus":2,"memory":1024,)" + row.body;
                    // Rows about the kind bring their own. Adding a second one would be refused as
                    // a duplicate field before the conversion is reached.
                    if (row.body.rfind("\"kind\"", 0) != 0) body += R"(,"kind":"VM")";
                    auto r = read<CreateVeRequest>(body + "}");
                    ASSERT_TRUE(r) << r.error().body;
                    stored = dto::compute::to_json_text(to_create_ve(std::move(*r)));
                    break;
                }
                case Body::AddDisk: {
                    auto r = read<AddVeDiskRequest>(row.body);
                    ASSERT_TRUE(r) << r.error().body;
                    stored = dto::compute::to_json_text(to_add_ve_disk("ve-1", std::move(*r)));
                    break;
                }
                case Body::AddIface: {
                    auto r = read<AddVeIfaceRequest>(row.body);
                    ASSERT_TRUE(r) << r.error().body;
                    stored = dto::compute::to_json_text(to_add_ve_iface("ve-1", std::move(*r)));
                    break;
                }
                case Body::Change: {
                    auto r = read<ChangeVeRequest>(row.body);
                    ASSERT_TRUE(r) << r.error().body;
                    stored = dto::compute::to_json_text(to_change_ve("ve-1", std::move(*r)));
                    break;
                }
            }
        });
        // A failed ASSERT in the lambda leaves `stored` empty and does not stop this test.
        // Stopping here keeps stored_member from parsing an empty text, which would throw.
        ASSERT_FALSE(stored.empty());
        EXPECT_EQ(stored_member(stored, row.member), row.stored);
        // Compares the whole list, so an additional warning fails the row just as a missing one
        // does.
        EXPECT_EQ(warnings, row.warnings);
    }
}

TEST(RequestConversion, AddedDiskKeepsItsMembersAndTheVeId) {
    // The array order is mode, path, size, index, bus, which is not that of the disks in a create
    // body, where index comes second and path fourth. Size and index are the largest 64-bit and
    // 32-bit values and must come out unchanged.
    auto r = read<AddVeDiskRequest>(R"(["DEVICE","/dev/sdc",18446744073709551615,4294967295,"VIRTIO"])");
    ASSERT_TRUE(r);
    // The VE id is taken from the argument and written first; the body has no member for it.
    EXPECT_EQ(dto::compute::to_json_text(to_add_ve_disk("ve-9", std::move(*r))),
              R"({"ve_uuid":"ve-9","mode":"Device","path":"/dev/sdc","size":18446744073709551615,)"
              R"("index":4294967295,"bus":"Virtio"})");
}

}  // namespace
}  // namespace quelm_controller::api::schema
