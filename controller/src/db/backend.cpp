#include "db/backend.hpp"

#include <quelm/common/log.hpp>

namespace quelm_controller::db::backend {

std::string scrub(std::string text, const std::string& secret) {
    if (secret.empty()) return text;
    for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 3)) text.replace(pos, secret.size(), "***");
    return text;
}

void log_statement(std::string_view sql, std::size_t params) {
    constexpr std::string_view target = "quelm_controller::db::connection";
    if (!quelm_common::log::enabled(quelm_common::log::Level::Debug, target)) return;
    quelm_common::log::debug(target, "{}; parameters: {}", sql, params);
}

}  // namespace quelm_controller::db::backend
