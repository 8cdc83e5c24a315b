// Feeds arbitrary text to the date-time readers; every value read must write and read
// back to the same instant and offset.
#include "quelm/common/datetime.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace dt = quelm_common::datetime;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

void round_trip(const dt::DateTime& t) {
    const auto again = dt::parse_rfc3339(dt::format_rfc3339(t));
    if (again) {
        check(*again == t && again->offset_seconds() == t.offset_seconds());
    } else {
        // Only years beyond four digits have no RFC 3339 text.
        const int64_t year = t.local().year;
        check(year < 0 || year > 9999);
    }
    const auto utc_year = t.to_utc().local().year;
    if (utc_year >= 0 && utc_year <= 9999) {
        const auto stored = dt::parse_stored(dt::format_storage(t));
        check(stored && stored->unix_micros() == t.unix_micros() && stored->nanosecond() % 1000 == 0);
        check(dt::format_millis_utc(t).size() == 24);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto t = dt::parse_rfc3339(text)) round_trip(*t);
    if (auto t = dt::parse_stored(text)) round_trip(*t);
    return 0;
}
