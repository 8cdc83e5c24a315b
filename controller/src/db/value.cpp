#include "db/value.hpp"

#include <fmt/format.h>

namespace quelm_controller::db {

std::string format_timestamp(Timestamp t) {
    using namespace std::chrono;
    auto day = floor<days>(t);
    year_month_day ymd{day};
    hh_mm_ss<microseconds> tod{t - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}+00:00", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), tod.hours().count(),
                       tod.minutes().count(), tod.seconds().count(), tod.subseconds().count());
}

namespace {

struct Cursor {
    std::string_view s;
    std::size_t i = 0;

    bool digits(int count, int& out) {
        out = 0;
        for (int k = 0; k < count; ++k) {
            if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
            out = out * 10 + (s[i++] - '0');
        }
        return true;
    }
    bool eat(char c) {
        if (i < s.size() && s[i] == c) {
            ++i;
            return true;
        }
        return false;
    }
    bool done() const { return i == s.size(); }
};

}  // namespace

std::optional<Timestamp> parse_timestamp(std::string_view text) {
    using namespace std::chrono;
    Cursor c{text};
    int y, mo, d, h, mi, sec;
    if (!c.digits(4, y) || !c.eat('-') || !c.digits(2, mo) || !c.eat('-') || !c.digits(2, d)) return std::nullopt;
    if (!c.eat('T') && !c.eat(' ')) return std::nullopt;
    if (!c.digits(2, h) || !c.eat(':') || !c.digits(2, mi) || !c.eat(':') || !c.digits(2, sec)) return std::nullopt;
    std::int64_t micros = 0;
    if (c.eat('.')) {
        int scale = 100000, n = 0, digit;
        while (c.i < text.size() && text[c.i] >= '0' && text[c.i] <= '9') {
            c.digits(1, digit);
            micros += digit * scale;
            scale /= 10;
            ++n;
        }
        if (n == 0) return std::nullopt;
    }
    int offset_secs = 0;
    if (c.eat('Z') || c.eat('z')) {
    } else if (c.i < text.size() && (text[c.i] == '+' || text[c.i] == '-')) {
        int sign = text[c.i++] == '-' ? -1 : 1;
        int oh = 0, om = 0, os = 0;
        if (!c.digits(2, oh)) return std::nullopt;
        if (c.eat(':')) {
            if (!c.digits(2, om)) return std::nullopt;
            if (c.eat(':') && !c.digits(2, os)) return std::nullopt;
        }
        offset_secs = sign * (oh * 3600 + om * 60 + os);
    } else {
        return std::nullopt;
    }
    if (!c.done()) return std::nullopt;
    year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
    auto local = sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} + microseconds{micros};
    return Timestamp{local - seconds{offset_secs}};
}

}  // namespace quelm_controller::db
