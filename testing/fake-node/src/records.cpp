/*
 * Keeps an in-memory state of VEs and VNs and changes it as completed operations would. seed
 * replaces the state as a whole; apply takes a method name and its request, updates the matching
 * record and returns the events that describe the change, an error text, or neither when there is
 * nothing to report. Settings travel from requests to records by field name through protobuf
 * reflection, and the helpers below fill in what that copy leaves out. The methods take no lock,
 * so callers must not run them at the same time.
 */
#include "records.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>

namespace quelm_testing::fake_node {

// Builds a random version 4 UUID. The generator is per thread, so no lock is needed, and the
// buffer holds 36 characters and the terminating zero.
std::string random_uuid() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    std::uint64_t hi = rng(), lo = rng();
    // The masks set the version and variant: a third group of abcd becomes 4bcd, and a fourth
    // group of f123 becomes b123.
    hi = (hi & 0xFFFFFFFFFFFF0FFFull) | 0x0000000000004000ull;
    lo = (lo & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;
    char text[37];
    std::snprintf(text, sizeof text, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(hi >> 32),
                  static_cast<unsigned>((hi >> 16) & 0xFFFF), static_cast<unsigned>(hi & 0xFFFF),
                  static_cast<unsigned>(lo >> 48), static_cast<unsigned long long>(lo & 0xFFFFFFFFFFFFull));
    return text;
}

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// Copies every field that `from` sets into the field of `to` with the same name and type:
// the request records name their settings as the reported records do.
void copy_same_fields(const Message& from, Message& to) {
    const auto* from_reflection = from.GetReflection();
    const auto* to_reflection = to.GetReflection();
    std::vector<const FieldDescriptor*> set;
    // ListFields leaves out unset fields, so what the request does not mention keeps its value in
    // the target. ChangeVe relies on this for partial updates.
    from_reflection->ListFields(from, &set);
    for (const FieldDescriptor* field : set) {
        const FieldDescriptor* target = to.GetDescriptor()->FindFieldByName(field->name());
        // A field that differs in name or type is skipped without an error, so callers must set it
        // by hand, as add_iface does for network_id.
        if (!target || target->cpp_type() != field->cpp_type() || target->is_repeated() != field->is_repeated() ||
            target->message_type() != field->message_type() || target->enum_type() != field->enum_type())
            continue;
        if (field->is_repeated()) {
            // Repeated messages are skipped, which is why apply adds disks, cdroms and ifaces one
            // by one. Repeated strings replace the old list: a, b copied over c gives a, b.
            if (field->cpp_type() != FieldDescriptor::CPPTYPE_STRING) continue;
            to_reflection->ClearField(&to, target);
            for (int i = 0; i < from_reflection->FieldSize(from, field); ++i)
                to_reflection->AddString(&to, target, from_reflection->GetRepeatedString(from, field, i));
            continue;
        }
        switch (field->cpp_type()) {
            case FieldDescriptor::CPPTYPE_INT32: to_reflection->SetInt32(&to, target, from_reflection->GetInt32(from, field)); break;
            case FieldDescriptor::CPPTYPE_INT64: to_reflection->SetInt64(&to, target, from_reflection->GetInt64(from, field)); break;
            case FieldDescriptor::CPPTYPE_UINT32: to_reflection->SetUInt32(&to, target, from_reflection->GetUInt32(from, field)); break;
            case FieldDescriptor::CPPTYPE_UINT64: to_reflection->SetUInt64(&to, target, from_reflection->GetUInt64(from, field)); break;
            case FieldDescriptor::CPPTYPE_DOUBLE: to_reflection->SetDouble(&to, target, from_reflection->GetDouble(from, field)); break;
            case FieldDescriptor::CPPTYPE_FLOAT: to_reflection->SetFloat(&to, target, from_reflection->GetFloat(from, field)); break;
            case FieldDescriptor::CPPTYPE_BOOL: to_reflection->SetBool(&to, target, from_reflection->GetBool(from, field)); break;
            case FieldDescriptor::CPPTYPE_ENUM: to_reflection->SetEnumValue(&to, target, from_reflection->GetEnumValue(from, field)); break;
            case FieldDescriptor::CPPTYPE_STRING: to_reflection->SetString(&to, target, from_reflection->GetString(from, field)); break;
            case FieldDescriptor::CPPTYPE_MESSAGE:
                to_reflection->MutableMessage(&to, target)->CopyFrom(from_reflection->GetMessage(from, field));
                break;
        }
    }
}

// The next free index of a VE's devices.
template <typename List>
std::uint32_t next_index(const List& list) {
    // One above the highest index in use, or 0 for an empty list. Gaps are not filled: 0 and 2
    // give 3.
    std::uint32_t next = 0;
    for (const auto& item : list) next = std::max(next, item.index() + 1);
    return next;
}

void add_disk(protocol::Ve& ve, const protocol::CreateVeDisk& asked) {
    // Worked out before add_disks, because the new entry itself starts with index 0 and would push
    // a first disk to 1.
    const std::uint32_t index = asked.has_index() ? asked.index() : next_index(ve.disks());
    auto* disk = ve.add_disks();
    copy_same_fields(asked, *disk);
    disk->set_index(index);
    // Needs the VE's name to be set already. Disk 1 of a VE named web gets
    // /var/lib/fake-node/web-1.img.
    if (disk->path().empty()) disk->set_path("/var/lib/fake-node/" + ve.name() + "-" + std::to_string(disk->index()) + ".img");
    disk->set_connected(true);
    disk->set_enabled(true);
}

void add_iface(protocol::Ve& ve, const protocol::CreateVeIface& asked) {
    const std::uint32_t index = asked.has_index() ? asked.index() : next_index(ve.ifaces());
    auto* iface = ve.add_ifaces();
    copy_same_fields(asked, *iface);
    iface->set_index(index);
    iface->set_iface("eth" + std::to_string(index));
    iface->set_network(asked.network_id());
    // The last three bytes come from the UUID's first six hex digits: one that starts with
    // 3fa85f64 gives 52:54:00:3f:a8:5f.
    if (iface->mac().empty()) {
        const std::string uuid = random_uuid();
        iface->set_mac("52:54:00:" + uuid.substr(0, 2) + ":" + uuid.substr(2, 2) + ":" + uuid.substr(4, 2));
    }
    iface->set_connected(true);
    iface->set_enabled(true);
}

template <typename List>
bool remove_index(List& list, std::uint32_t index) {
    // Matches the stored index, not the position, so the remaining devices keep their numbers
    // after a removal.
    auto at = std::find_if(list.begin(), list.end(), [index](const auto& item) { return item.index() == index; });
    if (at == list.end()) return false;
    list.erase(at);
    return true;
}

protocol::StateEvent event_of(const char* type) {
    protocol::StateEvent event;
    event.set_event_id(random_uuid());
    event.set_event_type(type);
    return event;
}

}  // namespace

void Records::seed(const protocol::State& state) { state_ = state; }

// The pointer leads into state_, so it must not be used after that VE is erased or seed is called.
protocol::Ve* Records::find_ve(const std::string& uuid) {
    for (auto& ve : *state_.mutable_ves())
        if (ve.uuid() == uuid) return &ve;
    return nullptr;
}

protocol::StateEvent Records::ve_event(const protocol::Ve& ve) const {
    auto event = event_of("ve_updated");
    *event.mutable_ve() = ve;
    return event;
}

// The casts below rely on method naming the request's real type; a mismatch would be undefined
// behaviour.
Records::Outcome Records::apply(const std::string& method, const Message& request) {
    static const std::map<std::string, protocol::VeState, std::less<>> kStateAfter = {
        {"StartVe", protocol::RUNNING},  {"StopVe", protocol::STOPPED},  {"RestartVe", protocol::RUNNING},
        {"RebootVe", protocol::RUNNING}, {"ResetVe", protocol::RUNNING}, {"ResumeVe", protocol::RUNNING},
        {"PauseVe", protocol::PAUSED},   {"SuspendVe", protocol::SUSPENDED}};

    if (method == "CreateVe") {
        const auto& create = static_cast<const protocol::CreateVeRequest&>(request);
        protocol::Ve ve;
        copy_same_fields(create.ve(), ve);
        ve.set_uuid(create.ve().has_uuid() && !create.ve().uuid().empty() ? create.ve().uuid() : random_uuid());
        ve.set_state(create.start() ? protocol::RUNNING : protocol::STOPPED);
        for (const auto& disk : create.ve().disks()) add_disk(ve, disk);
        for (const auto& cdrom : create.ve().cdroms()) {
            const std::uint32_t index = cdrom.has_index() ? cdrom.index() : next_index(ve.cdroms());
            auto* kept = ve.add_cdroms();
            kept->set_index(index);
            kept->set_path(cdrom.path());
            kept->set_connected(true);
            kept->set_enabled(true);
        }
        for (const auto& iface : create.ve().ifaces()) add_iface(ve, iface);
        *state_.add_ves() = ve;
        return {{ve_event(ve)}, {}};
    }
    if (method == "CreateVn") {
        const auto& create = static_cast<const protocol::CreateVnRequest&>(request);
        auto& vns = *state_.mutable_vns();
        // A VN is identified by its name, so creating one that exists replaces it instead of
        // adding a second.
        vns.erase(std::remove_if(vns.begin(), vns.end(), [&](const auto& vn) { return vn.name() == create.vn().name(); }),
                  vns.end());
        protocol::Vn vn;
        copy_same_fields(create.vn(), vn);
        vn.set_enabled(true);
        *state_.add_vns() = vn;
        auto event = event_of("vn_updated");
        *event.mutable_vn() = vn;
        return {{event}, {}};
    }
    if (method == "DeleteVn") {
        const std::string& name = static_cast<const protocol::DeleteVnRequest&>(request).vn().name();
        auto& vns = *state_.mutable_vns();
        auto at = std::find_if(vns.begin(), vns.end(), [&](const auto& vn) { return vn.name() == name; });
        if (at == vns.end()) return {{}, "VN " + name + " not found on this node"};
        vns.erase(at);
        auto event = event_of("vn_deleted");
        event.mutable_vn_delete()->set_name(name);
        return {{event}, {}};
    }

    // Every other operation names its VE.
    const auto* field = request.GetDescriptor()->FindFieldByName("ve");
    // Without a ve field of type VeRef there is no record to change: the outcome has neither
    // events nor an error. The check also makes the cast below valid.
    if (!field || field->message_type() != protocol::VeRef::descriptor()) return {};
    const auto& ref = static_cast<const protocol::VeRef&>(request.GetReflection()->GetMessage(request, field));
    protocol::Ve* ve = find_ve(ref.uuid());
    if (!ve) return {{}, "VE " + ref.uuid() + " not found on this node"};
    if (method == "DeleteVe" || method == "MigrateVe") {  // a migrated VE leaves this node
        auto& ves = *state_.mutable_ves();
        // ve dangles after the erase, so the event takes the uuid from the request.
        ves.erase(std::find_if(ves.begin(), ves.end(), [&](const auto& kept) { return &kept == ve; }));
        auto event = event_of("ve_deleted");
        event.mutable_ve_delete()->set_uuid(ref.uuid());
        return {{event}, {}};
    }
    // These operations report just the uuid and the new state, even if the VE was in that state
    // already.
    if (auto state = kStateAfter.find(method); state != kStateAfter.end()) {
        ve->set_state(state->second);
        auto event = event_of("ve_state_updated");
        event.mutable_ve_state_update()->set_uuid(ref.uuid());
        event.mutable_ve_state_update()->set_state(state->second);
        return {{event}, {}};
    }
    if (method == "ChangeVe") {
        const auto& change = static_cast<const protocol::ChangeVeRequest&>(request).change();
        copy_same_fields(change, *ve);
        // The names differ here, so copy_same_fields does not carry this one over.
        if (change.has_template_()) ve->set_is_template(change.template_());
    } else if (method == "AddVeDisk") {
        add_disk(*ve, static_cast<const protocol::AddVeDiskRequest&>(request).disk());
    } else if (method == "AddVeIface") {
        add_iface(*ve, static_cast<const protocol::AddVeIfaceRequest&>(request).iface());
    } else if (method == "RemoveVeDisk") {
        // An unknown index changes nothing and gives no event and no error, unlike an unknown VE.
        if (!remove_index(*ve->mutable_disks(), static_cast<const protocol::RemoveVeDiskRequest&>(request).index().index()))
            return {};
    } else if (method == "RemoveVeIface") {
        if (!remove_index(*ve->mutable_ifaces(), static_cast<const protocol::RemoveVeIfaceRequest&>(request).index().index()))
            return {};
    } else {
        // Other methods with a known VE leave the records as they are.
        return {};
    }
    // The branches that get here changed the VE in place, so one event with its full new content
    // covers them.
    return {{ve_event(*ve)}, {}};
}

}  // namespace quelm_testing::fake_node
