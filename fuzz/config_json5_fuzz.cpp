/*
 * Fuzzes the configuration load with the input always read as JSON5.
 */
#include "config_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return fuzz_config_load(data, size, quelm_controller::config::FileFormat::Json5);
}
