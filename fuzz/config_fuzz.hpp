// The whole configuration load, from the bytes of a file to AppConfig or an error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/loader.hpp"

inline int fuzz_config_load(const std::uint8_t* data, std::size_t size, quelm_controller::config::FileFormat format) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto loaded = quelm_controller::config::load_config_text(bytes, format, "fuzz");
    if (!loaded && loaded.error().empty()) __builtin_trap();  // every failure has a text
    return 0;
}
