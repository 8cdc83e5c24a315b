/*
 * Splits PEM text into labelled DER sections and decodes these into certificates and private keys
 * that free themselves. read_sections runs first; its sections are then picked by label and handed
 * to the decoders. Failures are reported as the oldest entry of the thread's OpenSSL error queue,
 * so the parsing functions empty that queue before they start, or a stale error could be reported.
 */
#include "quelm/common/pem.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "quelm/common/openssl_error.hpp"

namespace quelm_common::pem {

namespace {

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

// The BIO reads the given memory in place, so that memory must outlive it.
Bio memory_bio(const void* data, std::size_t size) {
    return Bio(BIO_new_mem_buf(data, static_cast<int>(size)), &BIO_free);
}

}  // namespace

tl::expected<std::vector<Section>, std::string> read_sections(std::string_view text) {
    ERR_clear_error();
    Bio bio = memory_bio(text.data(), text.size());
    if (!bio) return tl::unexpected(openssl_error_text());
    std::vector<Section> out;
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long length = 0;
        if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
            // PEM_read_bio also fails at the end of the input. A missing start line therefore
            // means that all sections were read, and text without any section gives an empty list,
            // not an error.
            unsigned long code = ERR_peek_last_error();
            if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
                ERR_clear_error();
                return out;
            }
            return tl::unexpected(openssl_error_text());
        }
        // The DER bytes are copied, so the buffers that OpenSSL allocated can be freed on each
        // pass.
        out.push_back(Section{name, std::vector<unsigned char>(data, data + length)});
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
    }
}

bool is_certificate(const Section& section) {
    return section.label == PEM_STRING_X509 || section.label == PEM_STRING_X509_OLD;
}

bool is_private_key(const Section& section) {
    return section.label == "PRIVATE KEY" || section.label == "RSA PRIVATE KEY" || section.label == "EC PRIVATE KEY";
}

void CertificateFree::operator()(x509_st* certificate) const { X509_free(certificate); }
void PrivateKeyFree::operator()(evp_pkey_st* key) const { EVP_PKEY_free(key); }

tl::expected<Certificate, std::string> decode_certificate(const Section& section) {
    ERR_clear_error();
    const unsigned char* p = section.der.data();
    X509* certificate = d2i_X509(nullptr, &p, static_cast<long>(section.der.size()));
    if (!certificate) return tl::unexpected(openssl_error_text());
    return Certificate(certificate);
}

tl::expected<PrivateKey, std::string> decode_private_key(const Section& section) {
    ERR_clear_error();
    EVP_PKEY* key = nullptr;
    if (section.label == "PRIVATE KEY") {
        Bio bio = memory_bio(section.der.data(), section.der.size());
        if (bio) key = d2i_PrivateKey_bio(bio.get(), nullptr);
    } else {
        const unsigned char* p = section.der.data();
        // These labels mark the traditional encodings, where the caller supplies the key type. Any
        // label but the RSA one is decoded as EC, so sections should pass is_private_key first.
        const int type = section.label == "RSA PRIVATE KEY" ? EVP_PKEY_RSA : EVP_PKEY_EC;
        key = d2i_PrivateKey(type, nullptr, &p, static_cast<long>(section.der.size()));
    }
    if (!key) return tl::unexpected(openssl_error_text());
    return PrivateKey(key);
}

tl::expected<std::vector<Certificate>, std::string> decode_certificates(const std::vector<Section>& sections) {
    std::vector<Certificate> out;
    for (const Section& section : sections) {
        if (!is_certificate(section)) continue;
        auto certificate = decode_certificate(section);
        // One bad certificate discards those already decoded.
        if (!certificate) return tl::unexpected(std::move(certificate.error()));
        out.push_back(std::move(*certificate));
    }
    return out;
}

// The result points into the vector and is valid only as long as its elements stay in place; null
// means no key.
const Section* first_private_key(const std::vector<Section>& sections) {
    for (const Section& section : sections)
        if (is_private_key(section)) return &section;
    return nullptr;
}

}  // namespace quelm_common::pem
