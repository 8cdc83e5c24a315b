// How often a failure that recurs for one task or sub-task reaches the log as an ERROR: its
// first failure is an ERROR; the same text for the same id within kRepeatWindow is a DEBUG; a
// new text, or the window's end, is an ERROR again. Not thread-safe: one user at a time.
#pragma once

#include <quelm/common/uuid.hpp>

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace durable_tasks::failure_log {

class FailureLog {
public:
    static constexpr std::chrono::minutes kRepeatWindow{10};
    using Clock = std::chrono::steady_clock;

    // Whether this failure is to be logged as an ERROR.
    bool report(const quelm_common::uuid::Uuid& id, const std::string& text, Clock::time_point now);
    // Keeps the entries of `ids` only.
    void retain(const std::vector<quelm_common::uuid::Uuid>& ids);
    std::size_t size() const { return last_.size(); }

private:
    struct Last {
        std::string text;
        Clock::time_point logged;
    };
    std::map<std::string, Last> last_;
};

}  // namespace durable_tasks::failure_log
