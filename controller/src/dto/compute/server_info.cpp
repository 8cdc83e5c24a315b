/*
 * Copies a node's server message into ServerInfo, converts that to and from a JSON tree, and
 * describes the tree with schemas. Reading is strict: one missing or mistyped member rejects the
 * whole value, so callers get a complete ServerInfo or none. The schemas sit in one static table
 * whose entries name the components they refer to, and the lookup functions walk those names to
 * collect a full set. Member names are spelled out separately in the readers, in to_json and in
 * the table, so a rename must touch them all, and the writer lists in json.cpp too.
 */
#include "dto/compute/server_info.hpp"

#include "quelm/common/proto/compute.hpp"

#include <limits>

namespace quelm_controller::dto::compute {
namespace {

namespace proto = quelm_common::proto;
using nlohmann::json;

// Strict readers over a value tree; each returns false when the member is missing or of the
// wrong type.
bool read(const json& object, const char* name, std::string& out) {
    // `out` is assigned only on success; a JSON null counts as the wrong type.
    auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

bool read(const json& object, const char* name, bool& out) {
    auto it = object.find(name);
    // Only true and false pass; the numbers 0 and 1 are refused.
    if (it == object.end() || !it->is_boolean()) return false;
    out = it->get<bool>();
    return true;
}

template <typename Int>
bool read_unsigned(const json& object, const char* name, Int& out) {
    auto it = object.find(name);
    if (it == object.end()) return false;
    // The unsigned test must come first, because is_number_integer() is also true for unsigned
    // values, and one above the signed 64-bit maximum would turn negative when fetched as int64.
    if (it->is_number_unsigned()) {
        auto v = it->get<std::uint64_t>();
        // Refuses instead of wrapping: for a 16-bit Int, 65535 passes, while 65536 would otherwise
        // be cut to 0.
        if (v > std::numeric_limits<Int>::max()) return false;
        out = static_cast<Int>(v);
        return true;
    }
    // Trees built in code from signed integers land here even when the number is not negative.
    if (it->is_number_integer()) {
        auto v = it->get<std::int64_t>();
        // The sign is tested before the cast, since -1 would become 18446744073709551615 and pass
        // the limit of a 64-bit Int.
        if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<Int>::max()) return false;
        out = static_cast<Int>(v);
        return true;
    }
    // Floating-point numbers end here, so 5.0 is refused even though it is whole.
    return false;
}

// Reads an array by handing each element to read_one. An empty array succeeds, a missing one does
// not. After a failure `out` keeps the elements read so far, so the caller must discard it, as
// from_json does.
template <typename T, typename ReadOne>
bool read_list(const json& object, const char* name, std::vector<T>& out, ReadOne read_one) {
    auto it = object.find(name);
    if (it == object.end() || !it->is_array()) return false;
    out.clear();
    for (const auto& element : *it) {
        T item;
        if (!read_one(element, item)) return false;
        out.push_back(std::move(item));
    }
    return true;
}

// Reads a bare string element, in the shape read_list expects; used for the address list.
bool read_text(const json& v, std::string& out) {
    if (!v.is_string()) return false;
    out = v.get<std::string>();
    return true;
}

// Stops at the first member that fails; members it does not ask for are ignored.
bool read_disk(const json& v, ServerDisk& d) {
    return v.is_object() && read(v, "id", d.id) && read(v, "name", d.name) && read_unsigned(v, "size", d.size);
}
bool read_cdrom(const json& v, ServerCdrom& c) { return v.is_object() && read(v, "id", c.id) && read(v, "name", c.name); }
bool read_iface(const json& v, ServerIface& i) {
    return v.is_object() && read(v, "id", i.id) && read(v, "name", i.name) && read(v, "mac", i.mac) &&
           read_list(v, "ips", i.ips, read_text) && read_unsigned(v, "vlan_tag", i.vlan_tag);
}
bool read_pci(const json& v, ServerPci& p) {
    return v.is_object() && read(v, "id", p.id) && read(v, "name", p.name) && read(v, "state", p.state) &&
           read(v, "kind", p.kind) && read(v, "connected", p.connected);
}
bool read_guest(const json& v, GuestOsSupport& g) {
    return v.is_object() && read(v, "os_type", g.os_type) && read(v, "os_distro", g.os_distro) &&
           read(v, "support_type", g.support_type);
}

// For "ServerDisk" this gives {"$ref": "#/components/schemas/ServerDisk"}, so the target must be
// published under that name.
json ref(std::string_view component) { return {{"$ref", "#/components/schemas/" + std::string(component)}}; }
json array_of(json items) { return {{"type", "array"}, {"items", std::move(items)}}; }
const json kString = {{"type", "string"}};

// Marks every property as required, which matches the strict readers. The required list keeps the
// order given, while the properties object is sorted by name, as nlohmann::json objects are.
json object_schema(std::initializer_list<std::pair<const char*, json>> properties) {
    // Starting from an explicit array and object keeps an empty property list from yielding null.
    json required = json::array(), props = json::object();
    for (const auto& [name, schema] : properties) {
        required.push_back(name);
        props[name] = schema;
    }
    return {{"type", "object"}, {"required", required}, {"properties", props}};
}

struct Component {
    const char* name;
    json schema;
    // The components this schema refers to directly, not the ones those refer to in turn. A
    // reference missing here would be left out of server_info_components.
    std::vector<const char*> brings;
};

// Built on the first call and not changed afterwards, so pointers to its entries stay valid.
const std::vector<Component>& components() {
    static const std::vector<Component> table = {
        {"ServerInfo",
         object_schema({{"devices", ref("ServerDevices")}, {"guest_oses", array_of(ref("GuestOsSupport"))}}),
         {"ServerDevices", "GuestOsSupport"}},
        {"ServerDevices",
         object_schema({{"disks", array_of(ref("ServerDisk"))},
                        {"cdroms", array_of(ref("ServerCdrom"))},
                        {"ifaces", array_of(ref("ServerIface"))},
                        {"pcis", array_of(ref("ServerPci"))}}),
         {"ServerDisk", "ServerCdrom", "ServerIface", "ServerPci"}},
        {"ServerDisk",
         object_schema({{"id", kString},
                        {"name", kString},
                        {"size", {{"type", "integer"}, {"format", "int64"}, {"minimum", 0}}}}),
         {}},
        {"ServerCdrom", object_schema({{"id", kString}, {"name", kString}}), {}},
        {"ServerIface",
         object_schema({{"id", kString},
                        {"name", kString},
                        {"mac", kString},
                        {"ips", array_of(kString)},
                        {"vlan_tag", {{"type", "integer"}, {"format", "int32"}, {"minimum", 0}}}}),
         {}},
        {"ServerPci",
         object_schema({{"id", kString},
                        {"name", kString},
                        {"state", kString},
                        {"kind", kString},
                        {"connected", {{"type", "boolean"}}}}),
         {}},
        {"GuestOsSupport", object_schema({{"os_type", kString}, {"os_distro", kString}, {"support_type", kString}}),
         {}},
    };
    return table;
}

// Compares by content and is case-sensitive; gives null for an unknown name.
const Component* find_component(std::string_view name) {
    for (const auto& c : components())
        if (c.name == name) return &c;
    return nullptr;
}

}  // namespace

// Entries are filled by position, so the order of values must follow the member order of each
// struct.
ServerInfo ServerInfo::from(const proto::Server& server) {
    ServerInfo info;
    for (const auto& d : server.disks()) info.devices.disks.push_back({d.id(), d.name(), d.size()});
    for (const auto& c : server.cdroms()) info.devices.cdroms.push_back({c.id(), c.name()});
    for (const auto& i : server.ifaces())
        info.devices.ifaces.push_back({i.id(), i.name(), i.mac(), {i.ips().begin(), i.ips().end()}, i.vlan_tag()});
    for (const auto& p : server.pcis())
        info.devices.pcis.push_back({p.id(), p.name(), p.state(), p.kind(), p.connected()});
    // The support type is kept as text, so the JSON side needs no enumeration for it.
    for (const auto& g : server.guest_oses())
        info.guest_oses.push_back({g.os_type(), g.os_distro(), std::string(proto::support_type_text(g.support_type()))});
    return info;
}

json ServerInfo::to_json() const {
    // Declared as arrays from the start: a default json is null, and from_json would then refuse a
    // server that has no disks.
    json disks = json::array(), cdroms = json::array(), ifaces = json::array(), pcis = json::array(),
         guests = json::array();
    for (const auto& d : devices.disks) disks.push_back({{"id", d.id}, {"name", d.name}, {"size", d.size}});
    for (const auto& c : devices.cdroms) cdroms.push_back({{"id", c.id}, {"name", c.name}});
    for (const auto& i : devices.ifaces)
        ifaces.push_back({{"id", i.id}, {"name", i.name}, {"mac", i.mac}, {"ips", i.ips}, {"vlan_tag", i.vlan_tag}});
    for (const auto& p : devices.pcis)
        pcis.push_back(
            {{"id", p.id}, {"name", p.name}, {"state", p.state}, {"kind", p.kind}, {"connected", p.connected}});
    for (const auto& g : guest_oses)
        guests.push_back({{"os_type", g.os_type}, {"os_distro", g.os_distro}, {"support_type", g.support_type}});
    return {{"devices", {{"disks", disks}, {"cdroms", cdroms}, {"ifaces", ifaces}, {"pcis", pcis}}},
            {"guest_oses", guests}};
}

// The inverse of to_json. Failure is reported only by an empty result, without saying which member
// was at fault.
std::optional<ServerInfo> ServerInfo::from_json(const json& value) {
    ServerInfo info;
    if (!value.is_object()) return std::nullopt;
    auto devices = value.find("devices");
    if (devices == value.end() || !devices->is_object()) return std::nullopt;
    // The chain stops at the first list that fails. Guest systems are looked up in the outer
    // value, next to "devices", not inside it.
    bool ok = read_list(*devices, "disks", info.devices.disks, read_disk) &&
              read_list(*devices, "cdroms", info.devices.cdroms, read_cdrom) &&
              read_list(*devices, "ifaces", info.devices.ifaces, read_iface) &&
              read_list(*devices, "pcis", info.devices.pcis, read_pci) &&
              read_list(value, "guest_oses", info.guest_oses, read_guest);
    if (!ok) return std::nullopt;
    return info;
}

json server_info_schema(std::string_view component) {
    const Component* c = find_component(component);
    // An unknown name gives JSON null, not an exception.
    return c ? c->schema : json(nullptr);
}

// Gathers the named component and whatever it refers to, directly or through others.
// "ServerDevices" gives five entries, itself and its four device types; "ServerInfo" gives all
// seven; an unknown name gives an empty map.
std::map<std::string, json> server_info_components(std::string_view component) {
    std::map<std::string, json> out;
    std::vector<std::string_view> pending{component};
    while (!pending.empty()) {
        std::string_view name = pending.back();
        pending.pop_back();
        const Component* c = find_component(name);
        // Skipping names already collected avoids repeated work and would end the loop even if
        // components referred to each other.
        if (!c || out.count(c->name)) continue;
        out.emplace(c->name, c->schema);
        // Queues the direct references; theirs follow when each is taken off the list in turn.
        pending.insert(pending.end(), c->brings.begin(), c->brings.end());
    }
    return out;
}

}  // namespace quelm_controller::dto::compute
