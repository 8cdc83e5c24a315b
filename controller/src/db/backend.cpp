/*
 * Masks secrets in texts and writes the statement log, whose level check is made beforehand by
 * log_statement.
 */
#include "db/backend.hpp"

#include <quelm/common/log.hpp>

namespace quelm_controller::db::backend {

std::string scrub(std::string text, const std::string& secret) {
    // An empty secret would match at every position and the loop would never end.
    if (secret.empty()) return text;
    // Searching resumes after the three asterisks, so a secret of "*" does not match its own mask.
    for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 3)) text.replace(pos, secret.size(), "***");
    return text;
}

void write_statement(std::string_view sql, std::size_t params) {
    quelm_common::log::debug(kStatementTarget, "{}; parameters: {}", sql, params);
}

}  // namespace quelm_controller::db::backend
