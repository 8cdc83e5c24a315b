/*
 * Small helpers that turn a key into a SHA-256 digest, hash that digest for table lookup, and read
 * and print instants.
 */
#include "quelm/keystone/cache.hpp"

#include <openssl/sha.h>

#include <cstring>

#include "quelm/common/datetime.hpp"

namespace keystone_middleware::cache {

Digest key_digest(std::string_view key) {
    Digest out{};
    SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), out.data());
    return out;
}

std::size_t DigestHash::operator()(const Digest& d) const noexcept {
    std::size_t h = 0;
    // The leading bytes of a digest are already well spread, so they serve as the hash unmixed.
    std::memcpy(&h, d.data(), sizeof h);
    return h;
}

Instant system_now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

std::string format_instant(Instant at) {
    const auto ns = at.time_since_epoch().count();
    std::int64_t secs = ns / 1'000'000'000;
    std::int64_t rest = ns % 1'000'000'000;
    // Division truncates toward zero: -1 ns gives secs 0 and rest -1, corrected here to -1 and
    // 999999999.
    if (rest < 0) {
        rest += 1'000'000'000;
        --secs;
    }
    return quelm_common::datetime::format_rfc3339(
        quelm_common::datetime::DateTime::from_unix(secs, static_cast<std::uint32_t>(rest)));
}

}  // namespace keystone_middleware::cache
