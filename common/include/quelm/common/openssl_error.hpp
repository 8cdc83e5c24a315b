// The text of OpenSSL's oldest queued error, with the queue cleared afterwards.
#pragma once

#include <string>

namespace quelm_common {

// "unknown error" when nothing is queued.
std::string openssl_error_text();

}  // namespace quelm_common
