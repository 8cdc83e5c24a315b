// PEM files: their sections, and the certificates and private keys they hold.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

struct x509_st;
struct evp_pkey_st;

namespace quelm_common::pem {

struct Section {
    std::string label;  // "CERTIFICATE", "PRIVATE KEY", ...
    std::vector<unsigned char> der;
};

// Every PEM section of `text`, in order; text outside sections is ignored. A malformed
// section fails with OpenSSL's text.
tl::expected<std::vector<Section>, std::string> read_sections(std::string_view text);

// "CERTIFICATE" (or its older "X509 CERTIFICATE").
bool is_certificate(const Section& section);
// "PRIVATE KEY", "RSA PRIVATE KEY" or "EC PRIVATE KEY".
bool is_private_key(const Section& section);

struct CertificateFree {
    void operator()(x509_st* certificate) const;
};
struct PrivateKeyFree {
    void operator()(evp_pkey_st* key) const;
};
using Certificate = std::unique_ptr<x509_st, CertificateFree>;
using PrivateKey = std::unique_ptr<evp_pkey_st, PrivateKeyFree>;

// The section's content decoded; a failure is OpenSSL's text.
tl::expected<Certificate, std::string> decode_certificate(const Section& section);
tl::expected<PrivateKey, std::string> decode_private_key(const Section& section);

// Every certificate section decoded, in order; the first that does not decode fails.
tl::expected<std::vector<Certificate>, std::string> decode_certificates(const std::vector<Section>& sections);

// The first private-key section, or none.
const Section* first_private_key(const std::vector<Section>& sections);

}  // namespace quelm_common::pem
