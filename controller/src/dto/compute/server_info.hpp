// A node's hardware inventory and the guest operating systems it can host, as stored in the
// node row's `server` column and returned in the node status.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace protocol {
class Server;
}  // namespace protocol

namespace quelm_controller::dto::compute {

struct ServerDisk {
    std::string id;
    std::string name;
    std::uint64_t size = 0;
    bool operator==(const ServerDisk&) const = default;
};

struct ServerCdrom {
    std::string id;
    std::string name;
    bool operator==(const ServerCdrom&) const = default;
};

struct ServerIface {
    std::string id;
    std::string name;
    std::string mac;
    std::vector<std::string> ips;
    std::uint32_t vlan_tag = 0;
    bool operator==(const ServerIface&) const = default;
};

struct ServerPci {
    std::string id;
    std::string name;
    std::string state;  // free text of the node
    std::string kind;   // free text of the node
    bool connected = false;
    bool operator==(const ServerPci&) const = default;
};

struct GuestOsSupport {
    std::string os_type;
    std::string os_distro;
    std::string support_type;  // "UNKNOWN", "SUPPORTED" or "EXPERIMENTAL"
    bool operator==(const GuestOsSupport&) const = default;
};

struct ServerDevices {
    std::vector<ServerDisk> disks;
    std::vector<ServerCdrom> cdroms;
    std::vector<ServerIface> ifaces;
    std::vector<ServerPci> pcis;
    bool operator==(const ServerDevices&) const = default;
};

struct ServerInfo {
    ServerDevices devices;
    std::vector<GuestOsSupport> guest_oses;

    static ServerInfo from(const protocol::Server& server);
    nlohmann::json to_json() const;
    // Reads a stored value: every member is required at every level, with exact types;
    // members of other names are skipped. None when anything does not fit.
    static std::optional<ServerInfo> from_json(const nlohmann::json& value);
    bool operator==(const ServerInfo&) const = default;
};

// OpenAPI component schemas of the records above, by component name.
nlohmann::json server_info_schema(std::string_view component);
// The components that registering `component` brings into the document, itself included.
std::map<std::string, nlohmann::json> server_info_components(std::string_view component = "ServerInfo");

}  // namespace quelm_controller::dto::compute
