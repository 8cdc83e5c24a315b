/*
 * Checks that the compute protocol's generated messages keep their bytes, field numbers and
 * service layout, and that the codec makes up the right statuses for failed answers. The golden
 * cases fill a message through its setters, serialize it and compare it with bytes put together by
 * ld() and vi(). Two tests read the generated descriptors instead, so they also cover fields that
 * no sample message sets. A deliberate protocol change needs the matching strings here changed
 * with it.
 */
#include "proto_wire.hpp"
#include "quelm/common/proto/compute.hpp"
#include "quelm/common/proto/grpc_codec.hpp"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

namespace proto = quelm_common::proto;
using namespace proto_wire;

namespace {

proto::VeRef ve_ref(const std::string& uuid) {
    proto::VeRef ref;
    ref.set_uuid(uuid);
    return ref;
}

// One row: encode() runs inside the loop at the end of the test, and its result must equal
// expected byte for byte; name is printed when it does not.
struct GoldenCase {
    const char* name;
    std::function<std::string()> encode;
    std::string expected;
};

TEST(ProtoEncode, GoldenBytes) {
    // In full these are the bytes 0a 03 0a 01 75: an outer key and length, then the VeRef itself.
    const std::string ve_u = ld(1, ld(1, "u"));  // field 1: VeRef{uuid "u"}
    const GoldenCase cases[] = {
        {"remove disk 0 sends an empty IndexRef",
         [] {
             proto::RemoveVeDiskRequest r;
             *r.mutable_ve() = ve_ref("u");
             // IndexRef.index is a plain scalar, so a 0 writes no bytes of its own. Touching
             // mutable_index() still makes the submessage present, which leaves key 12 and length
             // 00; without that, disk 0 and no index at all would look the same.
             r.mutable_index()->set_index(0);
             return r.SerializeAsString();
         },
         ve_u + ld(2, "")},
        {"stop without force", [] {
             proto::StopVeRequest r;
             *r.mutable_ve() = ve_ref("u");
             return r.SerializeAsString();
         },
         ve_u},
        {"stop with force false", [] {
             proto::StopVeRequest r;
             *r.mutable_ve() = ve_ref("u");
             // Setting an optional scalar writes it even at its default: false becomes 10 00,
             // which a receiver can tell from the case above, where force is absent.
             r.set_force(false);
             return r.SerializeAsString();
         },
         ve_u + vi(2, 0)},
        {"create with start false and no lists", [] {
             proto::CreateVeRequest r;
             r.mutable_ve()->set_name("n");
             r.set_start(false);
             return r.SerializeAsString();
         },
         ld(1, ld(2, "n")) + vi(2, 0)},
        {"create with an empty uuid and an empty name", [] {
             proto::CreateVeRequest r;
             // uuid is optional, so its empty text is written as 0a 00. name is a plain string and
             // vanishes when empty, so the whole request is 0a 02 0a 00.
             r.mutable_ve()->set_uuid("");
             r.mutable_ve()->set_name("");
             return r.SerializeAsString();
         },
         ld(1, ld(1, ""))},
        {"create with template text and a zero MHz limit", [] {
             proto::CreateVeRequest r;
             // The trailing underscore comes from the generator, as template is a C++ keyword.
             // Field 22 needs a two-byte key, b2 01, and comes out after field 9 although it is
             // set first.
             r.mutable_ve()->set_template_("t");
             r.mutable_ve()->mutable_cpu_limit()->set_kind(proto::CPU_LIMIT_KIND_MHZ);
             return r.SerializeAsString();
         },
         ld(1, ld(9, vi(1, 1)) + ld(22, "t"))},
        {"create lists keep their order", [] {
             proto::CreateVeRequest r;
             auto* ve = r.mutable_ve();
             // Disks and interfaces are added in turns, but the output goes by field number: both
             // disks under 6, then the CD-ROM under 7, then the interface under 8. Within one list
             // the order of adding holds, so mode 2 comes before mode 1.
             ve->add_disks()->set_mode(proto::DISK_MODE_IMAGE);
             ve->add_ifaces()->set_mode(proto::IFACE_MODE_BRIDGED);
             ve->add_disks()->set_mode(proto::DISK_MODE_DEVICE);
             ve->add_cdroms()->set_path("");
             return r.SerializeAsString();
         },
         ld(1, ld(6, vi(1, 2)) + ld(6, vi(1, 1)) + ld(7, ld(3, "")) + ld(8, vi(1, 3)))},
        {"change of vcpus to 0 only", [] {
             proto::ChangeVeRequest r;
             *r.mutable_ve() = ve_ref("u");
             // vcpus is optional in ChangeVe, so a 0 is sent as 20 00. In CreateVe the same field
             // is plain and a 0 would disappear.
             r.mutable_change()->set_vcpus(0);
             return r.SerializeAsString();
         },
         ve_u + ld(2, vi(4, 0))},
        {"change of nothing", [] {
             proto::ChangeVeRequest r;
             *r.mutable_ve() = ve_ref("u");
             r.mutable_change();
             return r.SerializeAsString();
         },
         ve_u + ld(2, "")},
        {"change to a template, autostop and io priority", [] {
             proto::ChangeVeRequest r;
             *r.mutable_ve() = ve_ref("u");
             // In ChangeVe template is a bool under 23 and autostop sits at 22, whereas CreateVe
             // has a template text at 22 and autostop at 24. Mixing up the two numberings would
             // show here.
             r.mutable_change()->set_template_(true);
             r.mutable_change()->set_autostop(proto::VE_AUTOSTOP_SUSPEND);
             r.mutable_change()->set_io_priority(4);
             return r.SerializeAsString();
         },
         ve_u + ld(2, vi(22, 2) + vi(23, 1) + vi(25, 4))},
        {"migrate with port 0 and an empty name", [] {
             proto::MigrateVeRequest r;
             *r.mutable_ve() = ve_ref("u");
             r.set_host("h");
             // port is a plain number and drops out at 0; name is optional and stays, as 22 00.
             r.set_port(0);
             r.set_name("");
             return r.SerializeAsString();
         },
         ve_u + ld(2, "h") + ld(4, "")},
        {"create VN", [] {
             proto::CreateVnRequest r;
             r.mutable_vn()->set_name("n");
             r.mutable_vn()->set_kind(proto::VN_KIND_BRIDGED);
             r.mutable_vn()->set_vlan_tag(65535);
             return r.SerializeAsString();
         },
         ld(1, ld(1, "n") + vi(2, 2) + vi(5, 65535))},
        {"delete VN, get task, subscribe", [] {
             proto::DeleteVnRequest d;
             d.mutable_vn()->set_name("n");
             proto::GetTaskRequest g;
             g.set_uuid("t");
             proto::StateEventSubscription s;
             s.set_subscriber_id("controller-1");
             return d.SerializeAsString() + g.SerializeAsString() + s.SerializeAsString();
         },
         ld(1, ld(1, "n")) + ld(1, "t") + ld(1, "controller-1")},
        {"add disk with every disk field but the sixth", [] {
             proto::AddVeDiskRequest r;
             *r.mutable_ve() = ve_ref("u");
             auto* d = r.mutable_disk();
             d->set_mode(proto::DISK_MODE_IMAGE);
             // index and size are optional here, so their zeros are written as 10 00 and 20 00.
             // position, field 6, is left unset and must not appear.
             d->set_index(0);
             d->set_path("p");
             d->set_size(0);
             d->set_bus(proto::DISK_BUS_HOST_BLK);
             return r.SerializeAsString();
         },
         ve_u + ld(2, vi(1, 2) + vi(2, 0) + ld(3, "p") + vi(4, 0) + vi(5, 5))},
    };
    // Comparing hex text instead of raw strings makes a failure readable, and EXPECT lets the
    // remaining rows run after one fails.
    for (const auto& c : cases) EXPECT_EQ(hex(c.encode()), hex(c.expected)) << c.name;
}

// The position in names is the method's index in the service, so a method added in the middle also
// shifts the numbers 18 and 19 used below for GetTask and StateEvents.
TEST(ProtoEncode, ServiceMethodsInOrder) {
    const char* names[] = {"CreateVe",  "DeleteVe",    "StartVe",  "StopVe",       "PauseVe",
                           "SuspendVe", "ResumeVe",    "RebootVe", "ResetVe",      "RestartVe",
                           "ChangeVe",  "AddVeDisk",   "RemoveVeDisk", "AddVeIface", "RemoveVeIface",
                           "MigrateVe", "CreateVn",    "DeleteVn", "GetTask",      "StateEvents"};
    const auto* service = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName("protocol.Compute");
    ASSERT_NE(service, nullptr);
    // This has to stop the test on a mismatch, since the loop below indexes both the service and
    // names up to 19.
    ASSERT_EQ(service->method_count(), 20);
    for (int i = 0; i < 20; ++i) {
        const auto* m = service->method(i);
        EXPECT_EQ(m->name(), names[i]);
        // gRPC addresses a method by this path, for instance /protocol.Compute/CreateVe, so the
        // package and service names matter as much as the method's.
        EXPECT_EQ("/" + service->full_name() + "/" + m->name(), std::string("/protocol.Compute/") + names[i]);
        std::string answer = i < 18 ? "protocol.TaskResponse" : i == 18 ? "protocol.GetTaskResponse" : "protocol.StateEvent";
        EXPECT_EQ(m->output_type()->full_name(), answer) << names[i];
        EXPECT_EQ(m->server_streaming(), i == 19) << names[i];
        EXPECT_FALSE(m->client_streaming());
    }
}

// Every message's fields: number, name, and a type letter (s string, m message, e enum,
// b bool, u uint32, U uint64, i int64), "*" for a list, "?" for an optional scalar.
TEST(ProtoEncode, FieldNumbering) {
    // Each top-level message of the schema needs an entry here, because the counts are compared as
    // well. Gaps such as ServerDisk going from 2 to 6 are real; closing them would change the wire
    // format.
    const std::map<std::string, std::string> expected = {
        {"StateEvent", "1 event_id s, 2 event_type s, 3 timestamp i, 10 ve_state_update m, 11 task_state_update m, "
                       "12 ve m, 13 vn m, 14 state m, 15 ve_delete m, 16 ct_template_list m, 17 vn_delete m"},
        {"VeStateUpdate", "1 uuid s, 2 state e"},
        {"TaskStateUpdate", "1 uuid s, 2 node_id s, 3 state e, 4 result e, 5 message s"},
        {"Ve", "1 uuid s, 2 name s, 3 kind e, 4 state e, 5 vcpus u, 6 memory U, 7 disks m*, 8 cdroms m*, "
               "9 ifaces m*, 10 is_template b, 11 cpu_limit m, 12 cpu_hotplug b, 13 mem_hotplug b, 14 io_limit u, "
               "15 iops_limit u, 16 hostname s, 17 description s, 18 autostart e, 19 mem_guarantee m, "
               "20 efi_boot b, 21 os_distro s, 22 os_type s, 23 vnc_ws_port u"},
        {"VeDisk", "1 index u, 2 serial s, 3 path s, 4 size U, 5 connected b, 6 enabled b, 7 passthrough b, "
                   "8 bus e, 9 position u"},
        {"VeCdrom", "1 index u, 2 path s, 3 connected b, 4 enabled b, 5 passthrough b"},
        {"VeIface", "1 index u, 2 mode e, 3 iface s, 4 network s, 5 mac s, 6 ips s*, 7 nameservers s*, "
                    "8 searchdomains s*, 9 gateway s, 10 dhcp_v4 b, 11 dhcp_v6 b, 12 mac_filter b, "
                    "13 ip_filter b, 14 promiscuous b, 15 connected b, 16 enabled b"},
        {"VeCpuLimit", "1 kind e, 2 value u"},
        {"VeMemGuarantee", "1 kind e, 2 value u"},
        {"Vn", "1 name s, 2 kind e, 3 description s, 4 bound_mac s, 5 iface s, 6 ipv4 s, 7 ipv6 s, "
               "8 ipv4_dhcp s, 9 ipv6_dhcp s, 10 ipv4_mask s, 11 ipv6_mask s, 12 vlan_tag u, 13 enabled b, "
               "14 ipv4_dhcp_enabled b, 15 ipv6_dhcp_enabled b, 16 nat_enabled b"},
        {"State", "1 host m, 2 server m, 3 ves m*, 4 vns m*, 5 tasks m*, 6 ct_templates m*"},
        {"Host", "1 uuid s, 2 hostname s"},
        {"Server", "2 os_name s, 3 hostname s, 4 cpu_model s, 5 ram_mb u, 6 cpu_count u, 7 cpu_speed u, "
                   "8 disks m*, 9 cdroms m*, 10 ifaces m*, 11 pcis m*, 12 guest_oses m*"},
        {"ServerDisk", "1 id s, 2 name s, 6 size U"},
        {"ServerCdrom", "1 id s, 2 name s"},
        {"ServerIface", "1 id s, 2 name s, 6 mac s, 7 ips s*, 8 vlan_tag u"},
        {"ServerPci", "1 id s, 2 name s, 3 state s, 4 kind s, 5 connected b"},
        {"GuestOsSupport", "1 os_type s, 2 os_distro s, 3 support_type e"},
        {"CtTemplate", "1 name s, 2 description s, 3 os_type s, 4 os_distro s, 5 arch e, 6 is_cached b"},
        {"CtTemplateList", "1 items m*"},
        {"VeDelete", "1 uuid s"},
        {"VnDelete", "1 name s"},
        {"Task", "1 uuid s, 2 operation e, 3 state e, 5 result e, 6 message s, 50 node_id s, 51 ve_uuid s, "
                 "52 vn_name s, 1000 request_id s"},
        {"TaskResponse", "1 task m"},
        {"GetTaskResponse", "1 task m"},
        {"VeRef", "1 uuid s"},
        {"VnRef", "1 name s"},
        {"IndexRef", "1 index u"},
        {"StartVeRequest", "1 ve m"},
        {"RestartVeRequest", "1 ve m"},
        {"RebootVeRequest", "1 ve m"},
        {"SuspendVeRequest", "1 ve m"},
        {"ResumeVeRequest", "1 ve m"},
        {"PauseVeRequest", "1 ve m"},
        {"ResetVeRequest", "1 ve m"},
        {"DeleteVeRequest", "1 ve m"},
        {"StopVeRequest", "1 ve m, 2 force b?"},
        {"RemoveVeDiskRequest", "1 ve m, 2 index m"},
        {"RemoveVeIfaceRequest", "1 ve m, 2 index m"},
        {"CreateVeRequest", "1 ve m, 2 start b?"},
        {"CreateVe", "1 uuid s?, 2 name s, 3 kind e, 4 vcpus u, 5 memory U, 6 disks m*, 7 cdroms m*, 8 ifaces m*, "
                     "9 cpu_limit m, 10 cpu_hotplug b?, 11 mem_hotplug b?, 12 io_limit u?, 13 iops_limit u?, "
                     "14 hostname s?, 16 autostart e?, 17 mem_guarantee m, 18 description s?, 20 efi_boot b?, "
                     "21 os_distro s?, 22 template s?, 23 os_template s?, 24 autostop e?, 25 io_priority u?, "
                     "26 nested_virt b?, 27 boot_device_menu b?"},
        {"CreateVeDisk", "1 mode e, 2 index u?, 3 path s?, 4 size U?, 5 bus e?, 6 position u?"},
        {"CreateVeCdrom", "1 mode e, 2 index u?, 3 path s?"},
        {"CreateVeIface", "1 mode e, 2 index u?, 3 network_id s?, 4 mac s?, 5 ips s*, 6 nameservers s*, "
                          "7 searchdomains s*, 8 gateway s?, 9 dhcp_v4 b?, 10 dhcp_v6 b?, 11 mac_filter b?, "
                          "12 ip_filter b?, 13 promiscuous b?"},
        {"ChangeVeRequest", "1 ve m, 2 change m"},
        {"ChangeVe", "2 name s?, 4 vcpus u?, 5 memory U?, 9 cpu_limit m, 10 cpu_hotplug b?, 11 mem_hotplug b?, "
                     "12 io_limit u?, 13 iops_limit u?, 14 hostname s?, 16 autostart e?, 17 mem_guarantee m, "
                     "18 description s?, 20 efi_boot b?, 21 os_distro s?, 22 autostop e?, 23 template b?, "
                     "25 io_priority u?, 26 nested_virt b?, 27 boot_device_menu b?"},
        {"MigrateVeRequest", "1 ve m, 2 host s, 3 port u, 4 name s?, 5 path s?"},
        {"AddVeDiskRequest", "1 ve m, 2 disk m"},
        {"AddVeIfaceRequest", "1 ve m, 2 iface m"},
        {"CreateVnRequest", "1 vn m"},
        {"CreateVn", "1 name s, 2 kind e, 3 description s, 4 bound_mac s, 5 vlan_tag u"},
        {"DeleteVnRequest", "1 vn m"},
        {"GetTaskRequest", "1 uuid s"},
        {"StateEventSubscription", "1 subscriber_id s"},
    };
    namespace pb = google::protobuf;
    // Keeps uint32 and uint64 apart, which share one encoding on the wire and so look alike in
    // golden bytes.
    auto letter = [](const pb::FieldDescriptor& f) {
        switch (f.type()) {
            case pb::FieldDescriptor::TYPE_STRING: return "s";
            case pb::FieldDescriptor::TYPE_MESSAGE: return "m";
            case pb::FieldDescriptor::TYPE_ENUM: return "e";
            case pb::FieldDescriptor::TYPE_BOOL: return "b";
            case pb::FieldDescriptor::TYPE_UINT32: return "u";
            case pb::FieldDescriptor::TYPE_UINT64: return "U";
            case pb::FieldDescriptor::TYPE_INT64: return "i";
            default: return "?type";
        }
    };
    const auto* file = pb::DescriptorPool::generated_pool()->FindFileByName("compute.proto");
    ASSERT_NE(file, nullptr);
    // Names are unique on both sides, so equal counts plus a hit for each expected name below mean
    // that the two sets are the same.
    EXPECT_EQ(static_cast<std::size_t>(file->message_type_count()), expected.size());
    for (const auto& [name, fields] : expected) {
        const auto* d = file->FindMessageTypeByName(name);
        ASSERT_NE(d, nullptr) << name;
        // Descriptors list fields in the order of the schema's text; sorting by number makes the
        // result independent of that order.
        std::map<int, const pb::FieldDescriptor*> by_number;
        for (int i = 0; i < d->field_count(); ++i) by_number[d->field(i)->number()] = d->field(i);
        std::string actual;
        for (const auto& [number, f] : by_number) {
            if (!actual.empty()) actual += ", ";
            actual += std::to_string(number) + " " + f->name() + " " + letter(*f);
            if (f->is_repeated()) actual += "*";
            // Marks fields written with the word optional in the schema, such as force in
            // StopVeRequest. Their zero or empty value is sent once set, which the golden cases
            // depend on.
            if (f->has_optional_keyword()) actual += "?";
        }
        EXPECT_EQ(actual, fields) << name;
    }
}

TEST(ProtoCodec, SynthesisedStatuses) {
    auto not_ready = proto::service_not_ready("connection refused");
    EXPECT_EQ(not_ready.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(not_ready.error_message(), "Service was not ready: connection refused");

    // Field 51 of Task is a string in the schema but is sent here as a varint, so the bytes are 0a
    // 06 0a 01 74 98 03 01. The stock C++ parser would put such a field among the unknown ones and
    // succeed; decode_answer has to fail.
    std::string bad = ld(1, ld(1, "t") + vi(51, 1));
    grpc::Slice slice(bad);
    auto failed = proto::decode_answer<proto::TaskResponse>(grpc::ByteBuffer(&slice, 1));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().error_code(), grpc::StatusCode::INTERNAL);
    // The inner place comes before the outer one, and field 51 is reported as Task.target, not
    // under its own name ve_uuid.
    EXPECT_EQ(failed.error().error_message(),
              "failed to decode Protobuf message: Task.target: TaskResponse.task: invalid wire type: Varint "
              "(expected LengthDelimited)");

    proto::TaskResponse answer;
    answer.mutable_task()->set_uuid("t");
    answer.mutable_task()->set_vn_name("vn");
    // Goes through the byte buffer both ways. Protobuf messages have no operator==, so the outcome
    // is compared by its serialized bytes.
    auto round_trip = proto::decode_answer<proto::TaskResponse>(proto::to_byte_buffer(answer));
    ASSERT_TRUE(round_trip);
    EXPECT_EQ(round_trip->SerializeAsString(), answer.SerializeAsString());
}

}  // namespace
