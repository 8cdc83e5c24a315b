/*
 * Decides whether a failure is logged: the first text for an id and a changed text pass at once,
 * an unchanged one only when kRepeatWindow has passed.
 */
#include "durable_tasks/failure_log.hpp"

#include <set>

namespace durable_tasks::failure_log {

bool FailureLog::report(const quelm_common::uuid::Uuid& id, const std::string& text, Clock::time_point now) {
    auto [it, inserted] = last_.try_emplace(id.to_string(), Last{text, now});
    if (inserted) return true;
    if (it->second.text == text && now - it->second.logged < kRepeatWindow) return false;
    // Only a passing report restarts the window, so a steadily repeated failure still gets through
    // periodically.
    it->second = Last{text, now};
    return true;
}

void FailureLog::retain(const std::vector<quelm_common::uuid::Uuid>& ids) {
    if (last_.empty()) return;
    std::set<std::string> keep;
    for (const auto& id : ids) keep.insert(id.to_string());
    std::erase_if(last_, [&keep](const auto& entry) { return !keep.contains(entry.first); });
}

}  // namespace durable_tasks::failure_log
