// The registry of one task interface: the registrations made at start-up, and the lookup
// table built from them at first read.
#pragma once

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace durable_tasks::detail {

template <class Reader>
class TaskTypeRegistry {
public:
    explicit TaskTypeRegistry(std::string_view interface_name) : interface_(interface_name) {}

    // A registration; one after the first read is a programming error and ends the program.
    void add(std::string_view name, Reader reader);

    // The sorted names, one per registration.
    const std::vector<std::string>& names() { return built().names; }

    // Reads {"type": name, "value": members}: the reader registered under "type" gets
    // "value" (null when absent). Members other than the two are skipped.
    auto read(const nlohmann::json& data) -> std::invoke_result_t<Reader, const nlohmann::json&>;

private:
    struct Built {
        // nullopt: the name was registered more than once.
        std::map<std::string, std::optional<Reader>, std::less<>> by_name;
        std::vector<std::string> names;
        std::vector<std::string_view> name_views;
    };
    const Built& built();

    std::string interface_;
    std::vector<std::pair<std::string, Reader>> registrations_;
    std::once_flag once_;
    std::atomic<bool> is_built_{false};
    Built built_;
};

// The text of a name registered more than once.
std::string non_unique_name(std::string_view interface_name, std::string_view name);
// Aborts: a registration after the registry was read.
[[noreturn]] void late_registration(std::string_view interface_name, std::string_view name);

}  // namespace durable_tasks::detail
