// The identity-service connection settings: reading the extra CA certificates.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <memory>

#include "config/model.hpp"
#include "quelm/testing/support.hpp"

namespace {

using quelm_controller::config::auth::ConnectionConfig;

// A self-signed certificate in PEM form with the given common name.
std::string self_signed_pem(const std::string& common_name) {
    // Each OpenSSL object is held by a unique_ptr with its own free function, so all are released
    // on return. The subject name below is a plain pointer because it belongs to the certificate
    // and must not be freed.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
    // The version field counts from zero, so 2 stands for X.509 version 3.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    // The offsets are in seconds from the current time: valid from now until one hour later.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                               -1, 0);
    // Using the subject as issuer makes the certificate self-issued. The name has to be filled in
    // first, because it is copied at this point.
    X509_set_issuer_name(cert.get(), name);
    X509_set_pubkey(cert.get(), key.get());
    // Signing comes last: the signature covers the fields set above, and a later change to them
    // would make it invalid.
    X509_sign(cert.get(), key.get(), EVP_sha256());
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_X509(bio.get(), cert.get());
    char* data = nullptr;
    // The pointer leads into the memory of the BIO, so the bytes are copied into the returned
    // string before the BIO is freed.
    long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(len));
}

// GoogleTest builds a new fixture object for each test, so each one has its own directory and file
// names cannot clash between tests.
class ConnectionSettings : public ::testing::Test {
protected:
    std::string write(const std::string& name, const std::string& text) {
        // The stream is a temporary that closes at the end of the statement, so the text is on
        // disk before the path is handed out.
        std::ofstream(dir_ / name, std::ios::binary) << text;
        return (dir_ / name).string();
    }
    quelm_testing::TempDir dir_;
};

TEST_F(ConnectionSettings, WithoutBundleTheSettingsAreCopied) {
    ConnectionConfig c;
    c.timeout_secs = {5, 7};
    c.verify = false;
    auto parsed = c.parse_config();
    ASSERT_TRUE(parsed) << parsed.error();
    // Without a bundle the certificates are nullopt and not an empty list.
    EXPECT_FALSE(parsed->certificates.has_value());
    EXPECT_EQ(parsed->timeout, (keystone_middleware::config::Duration{5, 7}));
    EXPECT_FALSE(parsed->verify);
    EXPECT_TRUE(parsed->require_https);
}

TEST_F(ConnectionSettings, EveryCertificateOfTheBundleIsTrusted) {
    ConnectionConfig c;
    // The comment line ahead of the first certificate and the blank line between the two must be
    // skipped by the reader.
    c.cacert = write("two.pem", "# bundle\n" + self_signed_pem("first") + "\n" + self_signed_pem("second"));
    auto parsed = c.parse_config();
    ASSERT_TRUE(parsed) << parsed.error();
    ASSERT_TRUE(parsed->certificates.has_value());
    ASSERT_EQ(parsed->certificates->size(), 2u);
    // The order of the bundle is kept: the first entry must carry the first name.
    for (const auto& [index, cn] : {std::pair{0, "first"}, std::pair{1, "second"}}) {
        const auto& der = (*parsed->certificates)[static_cast<std::size_t>(index)].der;
        // d2i_X509 moves the pointer it is given past the bytes it read, so it gets a copy and the
        // buffer itself stays as it was.
        const unsigned char* p = der.data();
        std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())),
                                                         &X509_free);
        ASSERT_TRUE(cert);
        char buf[64];
        X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, buf, sizeof buf);
        EXPECT_STREQ(buf, cn);
    }
}

TEST_F(ConnectionSettings, UnreadableOrUnparsableBundlesFail) {
    const std::string pem = self_signed_pem("x");
    struct Case {
        std::string path;
        std::string error_start;
    };
    // A bundle without any certificate is an error, not an empty list. In cut.pem a complete
    // certificate is followed by half of one, and the whole file still fails: good entries are not
    // kept when a later one is broken.
    const std::vector<Case> cases = {
        {(dir_ / "absent.pem").string(), "Failed to read cacert: No such file or directory (os error 2)"},
        {dir_.path().string(), "Failed to read cacert: Is a directory (os error 21)"},
        {write("empty.pem", ""), "Failed to parse cacert: "},
        {write("garbage.pem", "not a certificate\n"), "Failed to parse cacert: "},
        {write("broken.pem", "-----BEGIN CERTIFICATE-----\nAAAA!!!!\n-----END CERTIFICATE-----\n"),
         "Failed to parse cacert: "},
        {write("cut.pem", pem + pem.substr(0, pem.size() / 2)), "Failed to parse cacert: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        ConnectionConfig config;
        config.cacert = c.path;
        auto parsed = config.parse_config();
        ASSERT_FALSE(parsed);
        // Only the start is compared, because the details after "Failed to parse cacert: " differ
        // from case to case.
        EXPECT_EQ(parsed.error().substr(0, c.error_start.size()), c.error_start);
        // For the parse failures this requires some detail after the prefix. The read failures are
        // longer than that prefix anyway.
        EXPECT_GT(parsed.error().size(), std::string("Failed to parse cacert: ").size());
    }
}

}  // namespace
