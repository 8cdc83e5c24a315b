/*
 * Moves collected log lines and change events between holders, or out to the log and the event
 * publisher, keeping their order on both paths.
 */
#include "db/repository/outbox.hpp"

namespace quelm_controller::db::repository {

void Outbox::take(Outbox& other) {
    if (entries_.empty()) {
        entries_.swap(other.entries_);
        return;
    }
    entries_.reserve(entries_.size() + other.entries_.size());
    for (auto& entry : other.entries_) entries_.push_back(std::move(entry));
    other.entries_.clear();
}

void Outbox::flush() {
    // Taken into a local first, so the member is already empty while the entries go out.
    auto entries = std::move(entries_);
    entries_.clear();
    for (auto& entry : entries) {
        if (auto* line = std::get_if<Line>(&entry))
            quelm_common::log::write(line->level, line->target, line->message);
        else
            event::publish_db_event(std::move(std::get<event::Event>(entry)));
    }
}

}  // namespace quelm_controller::db::repository
