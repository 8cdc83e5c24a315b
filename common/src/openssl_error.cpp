/*
 * Takes the oldest error in this thread's OpenSSL queue as text and discards the others with it.
 */
#include "quelm/common/openssl_error.hpp"

#include <openssl/err.h>

namespace quelm_common {

std::string openssl_error_text() {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown error";
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

}  // namespace quelm_common
