// The streams of an HTTP/2 connection whose answers have left while their peers are still
// sending: all that is kept of each is its id and the deadline of its request.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

namespace quelm_server::detail {

class DrainingStreams {
public:
    using Clock = std::chrono::steady_clock;

    void add(std::int32_t id, Clock::time_point deadline) { entries_.insert(at(id), Entry{id, deadline}); }
    bool contains(std::int32_t id) const {
        auto it = at(id);
        return it != entries_.end() && it->id == id;
    }
    // Forgets `id`; false when it was not there.
    bool remove(std::int32_t id) {
        auto it = at(id);
        if (it == entries_.end() || it->id != id) return false;
        entries_.erase(it);
        return true;
    }
    // Forgets every stream whose deadline has come by `now`, calling `expired` with its id;
    // `next` is lowered to the earliest deadline left.
    template <typename Expired>
    void expire(Clock::time_point now, Clock::time_point& next, Expired expired) {
        std::erase_if(entries_, [&](const Entry& e) {
            if (now < e.deadline) {
                next = std::min(next, e.deadline);
                return false;
            }
            expired(e.id);
            return true;
        });
    }

private:
    struct Entry {
        std::int32_t id;
        Clock::time_point deadline;
    };

    // In the order of their ids.
    std::vector<Entry>::iterator at(std::int32_t id) {
        return std::lower_bound(entries_.begin(), entries_.end(), id, [](const Entry& e, std::int32_t v) { return e.id < v; });
    }
    std::vector<Entry>::const_iterator at(std::int32_t id) const { return const_cast<DrainingStreams*>(this)->at(id); }

    std::vector<Entry> entries_;
};

}  // namespace quelm_server::detail
