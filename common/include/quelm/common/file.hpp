// Reading whole files, with the operating system's error texts.
#pragma once

#include <filesystem>
#include <string>

#include <tl/expected.hpp>

namespace quelm_common::file {

// The whole content of a file; the error is the operating system's text (os_error_text).
// Blocks: never call it on an I/O thread.
tl::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path);

// "Permission denied (os error 13)".
std::string os_error_text(int error_number);

}  // namespace quelm_common::file
