// The identity-service connection: reading the extra CA certificates.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include "config/model.hpp"
#include "quelm/common/openssl_error.hpp"
#include "config/source.hpp"

namespace quelm_controller::config::auth {
namespace {

using keystone_middleware::config::Certificate;

// Every certificate of a PEM bundle; a bundle without one, or with a block that does not
// parse, fails with the parser's text.
tl::expected<std::vector<Certificate>, std::string> parse_pem_bundle(const std::string& pem) {
    ERR_clear_error();
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                  &BIO_free);
    if (!bio) return tl::unexpected(quelm_common::openssl_error_text());
    std::vector<Certificate> certificates;
    for (;;) {
        X509* raw = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
        if (!raw) break;
        std::unique_ptr<X509, decltype(&X509_free)> cert(raw, &X509_free);
        unsigned char* der = nullptr;
        int len = i2d_X509(cert.get(), &der);
        if (len < 0) return tl::unexpected(quelm_common::openssl_error_text());
        certificates.push_back(Certificate{std::vector<unsigned char>(der, der + len)});
        OPENSSL_free(der);
    }
    unsigned long last = ERR_peek_last_error();
    bool clean_end = ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
    if (!clean_end) return tl::unexpected(quelm_common::openssl_error_text());
    ERR_clear_error();
    if (certificates.empty()) return tl::unexpected(std::string("no certificate found"));
    return certificates;
}

}  // namespace

tl::expected<keystone_middleware::config::ConnectionConfig, std::string> ConnectionConfig::parse_config() const {
    keystone_middleware::config::ConnectionConfig parsed;
    if (cacert) {
        auto pem = read_whole_file(*cacert);
        if (!pem) return tl::unexpected("Failed to read cacert: " + pem.error());
        auto certificates = parse_pem_bundle(*pem);
        if (!certificates) return tl::unexpected("Failed to parse cacert: " + certificates.error());
        parsed.certificates = std::move(*certificates);
    }
    parsed.timeout = timeout_secs;
    parsed.verify = verify;
    parsed.require_https = require_https;
    return parsed;
}

}  // namespace quelm_controller::config::auth
