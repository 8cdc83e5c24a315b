// Feeds arbitrary text to the URL parser and the masking; a parsed URL must parse again
// from its serialisation to the same URL.
#include "quelm/common/url.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace url = quelm_common::url;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)url::mask_password(text);
    (void)url::host_or_text(text);
    auto parsed = url::Url::parse(text);
    if (!parsed) {
        (void)parsed.error().message();
        return 0;
    }
    auto again = url::Url::parse(parsed->as_string());
    check(again.has_value());
    check(again->as_string() == parsed->as_string());
    const std::string masked = parsed->masked();
    if (parsed->password()) check(masked.find(":***@") != std::string::npos);
    (void)parsed->query_pairs();
    return 0;
}
