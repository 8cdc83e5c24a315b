// Serving fixed bytes (embedded files, prebuilt documents).
#pragma once

#include <string_view>

#include "quelm/server/handler.hpp"

namespace quelm_server::static_files {

// The content type for a file name, by its extension ("application/octet-stream" when unknown).
std::string_view content_type_for(std::string_view path);

// A GET handler answering 200 with `data` as `content_type`, sent without a copy: `data` must
// outlive the handler and its answers (static storage).
Handler serve_bytes(std::string_view content_type, std::string_view data);

}  // namespace quelm_server::static_files
