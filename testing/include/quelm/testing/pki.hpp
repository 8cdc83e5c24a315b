// A throw-away PKI for TLS tests: a CA, and a server certificate for 127.0.0.1 and a client
// certificate signed by it.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <string>

namespace quelm_testing {

// A CA, a server certificate for 127.0.0.1 and a client certificate (for TLS client
// authentication, common name `kClientName`) signed by it, made fresh for each test.
struct TestPki {
    static constexpr const char* kClientName = "quelm test client";

    std::string ca_pem, server_cert_pem, server_key_pem;
    std::string client_cert_pem, client_key_pem;

    // The CA comes first, because the other two certificates take their issuer name from it and
    // are signed with its key. That key is freed at the end and not handed out, so no further
    // certificate can be signed by this CA afterwards.
    static TestPki make() {
        TestPki out;
        EVP_PKEY* ca_key = EVP_EC_gen("P-256");
        EVP_PKEY* server_key = EVP_EC_gen("P-256");
        EVP_PKEY* client_key = EVP_EC_gen("P-256");
        // A null issuer makes the certificate self-signed: its own name becomes the issuer name,
        // and the same key is certified and signs.
        X509* ca = certificate(ca_key, nullptr, ca_key, "quelm test CA", Use::Ca);
        X509* server = certificate(server_key, ca, ca_key, "127.0.0.1", Use::Server);
        X509* client = certificate(client_key, ca, ca_key, kClientName, Use::Client);
        out.ca_pem = pem([&](BIO* b) { return PEM_write_bio_X509(b, ca); });
        out.server_cert_pem = pem([&](BIO* b) { return PEM_write_bio_X509(b, server); });
        // No cipher and no passphrase are given, so the key text is unencrypted and can be loaded
        // without a prompt.
        out.server_key_pem =
            pem([&](BIO* b) { return PEM_write_bio_PrivateKey(b, server_key, nullptr, nullptr, 0, nullptr, nullptr); });
        out.client_cert_pem = pem([&](BIO* b) { return PEM_write_bio_X509(b, client); });
        out.client_key_pem =
            pem([&](BIO* b) { return PEM_write_bio_PrivateKey(b, client_key, nullptr, nullptr, 0, nullptr, nullptr); });
        X509_free(client);
        X509_free(server);
        X509_free(ca);
        EVP_PKEY_free(client_key);
        EVP_PKEY_free(server_key);
        EVP_PKEY_free(ca_key);
        return out;
    }

private:
    enum class Use { Ca, Server, Client };
    static X509* certificate(EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, const char* cn, Use use) {
        // Counts on across calls, so certificates of the same CA differ in serial number: the
        // first make() uses 1, 2 and 3.
        static long serial = 1;
        X509* x = X509_new();
        // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
        // Valid from a minute ago, which tolerates a small clock difference, until an hour from
        // now.
        X509_gmtime_adj(X509_getm_notBefore(x), -60);
        X509_gmtime_adj(X509_getm_notAfter(x), 3600);
        X509_set_pubkey(x, key);
        X509_NAME* name = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
        X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        // Extension values are worked out from this context. "hash" below reads the public key of
        // `x`, so the key must be set before.
        X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
        // X509_add_ext stores a copy, so the extension made here is still ours to free.
        auto add = [&](int nid, const char* value) {
            X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
            X509_add_ext(x, ext, -1);
            X509_EXTENSION_free(ext);
        };
        switch (use) {
            case Use::Ca:
                add(NID_basic_constraints, "critical,CA:TRUE");
                add(NID_key_usage, "critical,keyCertSign,cRLSign");
                add(NID_subject_key_identifier, "hash");
                break;
            case Use::Server:
                add(NID_basic_constraints, "CA:FALSE");
                // A client that connects by address compares it with this entry of type IP; the
                // common name does not serve for that.
                add(NID_subject_alt_name, "IP:127.0.0.1");
                add(NID_ext_key_usage, "serverAuth");
                break;
            case Use::Client:
                add(NID_basic_constraints, "CA:FALSE");
                add(NID_ext_key_usage, "clientAuth");
                break;
        }
        // Signing comes last because the signature covers the names, dates, key and extensions set
        // above.
        X509_sign(x, issuer_key, EVP_sha256());
        return x;
    }
    template <typename Write>
    static std::string pem(Write write) {
        BIO* b = BIO_new(BIO_s_mem());
        write(b);
        char* data = nullptr;
        // `data` points into the BIO's own buffer and has no terminating zero, so the text is
        // copied by length before the BIO is freed.
        long n = BIO_get_mem_data(b, &data);
        std::string text(data, static_cast<std::size_t>(n));
        BIO_free(b);
        return text;
    }
};

}  // namespace quelm_testing
