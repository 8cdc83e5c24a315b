#include "tls.hpp"

#include "error.hpp"

#include <quelm/common/log.hpp>

#include <boost/asio/ssl/context.hpp>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

namespace quelm_vnc_proxy {

namespace log = quelm_common::log;

namespace {

struct PemSection {
    std::string label;
    std::vector<unsigned char> der;
};

std::string openssl_error() {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown error";
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

tl::expected<std::string, std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return tl::unexpected(std::string(std::strerror(errno)) + " (os error " + std::to_string(errno) + ")");
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return tl::unexpected(std::string("read error"));
    return text.str();
}

// Every PEM section of `text`, in order; text outside sections is ignored.
tl::expected<std::vector<PemSection>, std::string> pem_sections(const std::string& text) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
    std::vector<PemSection> out;
    ERR_clear_error();
    while (true) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long length = 0;
        if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
            unsigned long code = ERR_peek_last_error();
            if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
                ERR_clear_error();
                return out;
            }
            return tl::unexpected(openssl_error());
        }
        out.push_back(PemSection{name, std::vector<unsigned char>(data, data + length)});
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
    }
}

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

tl::expected<X509Ptr, std::string> decode_certificate(const PemSection& section) {
    const unsigned char* p = section.der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(section.der.size()));
    if (!cert) return tl::unexpected(openssl_error());
    return X509Ptr(cert, &X509_free);
}

bool is_private_key(const std::string& label) {
    return label == "RSA PRIVATE KEY" || label == "EC PRIVATE KEY" || label == "PRIVATE KEY";
}

}  // namespace

tl::expected<TlsConnector, std::string> build_tls_connector(const quelm_controller::config::TlsConfig& tls) {
    if (!tls.ca_cert_path && !tls.client_cert_path && !tls.client_key_path) return TlsConnector{};
    auto context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
    SSL_CTX* ctx = context->native_handle();
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);  // empty: the system's roots are never loaded

    if (tls.ca_cert_path) {
        log::info(kTarget, "Loading CA certificate from: {}", *tls.ca_cert_path);
        auto text = read_file(*tls.ca_cert_path);
        if (!text) return tl::unexpected(text.error());
        auto sections = pem_sections(*text);
        if (!sections) return tl::unexpected("Failed to parse CA certificate: " + sections.error());
        for (const PemSection& section : *sections) {
            if (section.label != "CERTIFICATE") continue;
            auto cert = decode_certificate(section);
            if (!cert) return tl::unexpected("Failed to add CA certificate: " + cert.error());
            if (X509_STORE_add_cert(store, cert->get()) != 1)
                return tl::unexpected("Failed to add CA certificate: " + openssl_error());
        }
    }

    if (tls.client_cert_path && tls.client_key_path) {
        log::info(kTarget, "Loading client certificate from: {}", *tls.client_cert_path);
        log::info(kTarget, "Loading client key from: {}", *tls.client_key_path);
        auto cert_text = read_file(*tls.client_cert_path);
        if (!cert_text) return tl::unexpected(cert_text.error());
        auto key_text = read_file(*tls.client_key_path);
        if (!key_text) return tl::unexpected(key_text.error());

        auto cert_sections = pem_sections(*cert_text);
        if (!cert_sections) return tl::unexpected("Failed to parse client certificate: " + cert_sections.error());
        std::vector<X509Ptr> chain;
        for (const PemSection& section : *cert_sections) {
            if (section.label != "CERTIFICATE") continue;
            auto cert = decode_certificate(section);
            if (!cert) return tl::unexpected("Failed to parse client certificate: " + cert.error());
            chain.push_back(std::move(*cert));
        }
        if (chain.empty()) return tl::unexpected(std::string("No certificates found in client certificate file"));

        auto key_sections = pem_sections(*key_text);
        if (!key_sections) return tl::unexpected("Failed to parse private key: " + key_sections.error());
        const PemSection* key_section = nullptr;
        for (const PemSection& section : *key_sections)
            if (is_private_key(section.label)) {
                key_section = &section;
                break;
            }
        if (!key_section) return tl::unexpected(std::string("Failed to parse private key: no private key found"));
        std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(
            BIO_new_mem_buf(key_section->der.data(), static_cast<int>(key_section->der.size())), &BIO_free);
        EVP_PKEY* raw_key = nullptr;
        if (key_section->label == "PRIVATE KEY") {
            raw_key = d2i_PrivateKey_bio(key_bio.get(), nullptr);
        } else {
            const unsigned char* p = key_section->der.data();
            const int type = key_section->label == "RSA PRIVATE KEY" ? EVP_PKEY_RSA : EVP_PKEY_EC;
            raw_key = d2i_PrivateKey(type, nullptr, &p, static_cast<long>(key_section->der.size()));
        }
        if (!raw_key) return tl::unexpected("Failed to parse private key: " + openssl_error());
        std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw_key, &EVP_PKEY_free);

        bool ok = SSL_CTX_use_certificate(ctx, chain.front().get()) == 1;
        for (std::size_t i = 1; ok && i < chain.size(); ++i) {
            ok = SSL_CTX_add1_chain_cert(ctx, chain[i].get()) == 1;
        }
        ok = ok && SSL_CTX_use_PrivateKey(ctx, key.get()) == 1 && SSL_CTX_check_private_key(ctx) == 1;
        if (!ok) return tl::unexpected("Failed to configure client authentication: " + openssl_error());
    }
    return context;
}

}  // namespace quelm_vnc_proxy
