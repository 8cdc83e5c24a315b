/*
 * Turns the configured PEM paths into a client TLS context for the node connections, or a null
 * connector when no path is set. CA certificates go into the context's own store first; the client
 * chain and key are then installed on the same context. A step that fails returns an error text in
 * place of the context, so callers get no half-filled one.
 */
#include "tls.hpp"

#include "error.hpp"

#include <quelm/common/file.hpp>
#include <quelm/common/log.hpp>
#include <quelm/common/openssl_error.hpp>
#include <quelm/common/pem.hpp>

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <vector>

namespace quelm_vnc_proxy {

namespace log = quelm_common::log;
namespace pem = quelm_common::pem;

tl::expected<TlsConnector, std::string> build_tls_connector(const quelm_controller::config::TlsConfig& tls) {
    if (!tls.ca_cert_path && !tls.client_cert_path && !tls.client_key_path) return TlsConnector{};
    auto context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
    SSL_CTX* ctx = context->native_handle();
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);  // empty: the system's roots are never loaded

    if (tls.ca_cert_path) {
        log::info(kTarget, "Loading CA certificate from: {}", *tls.ca_cert_path);
        auto text = quelm_common::file::read_whole_file(*tls.ca_cert_path);
        if (!text) return tl::unexpected(text.error());
        auto sections = pem::read_sections(*text);
        if (!sections) return tl::unexpected("Failed to parse CA certificate: " + sections.error());
        auto certificates = pem::decode_certificates(*sections);
        if (!certificates) return tl::unexpected("Failed to add CA certificate: " + certificates.error());
        for (const pem::Certificate& cert : *certificates) {
            // The store takes its own reference to each certificate, so the decoded list can be
            // freed at the end of this block.
            if (X509_STORE_add_cert(store, cert.get()) != 1)
                return tl::unexpected("Failed to add CA certificate: " + quelm_common::openssl_error_text());
        }
    }

    if (tls.client_cert_path && tls.client_key_path) {
        log::info(kTarget, "Loading client certificate from: {}", *tls.client_cert_path);
        log::info(kTarget, "Loading client key from: {}", *tls.client_key_path);
        auto cert_text = quelm_common::file::read_whole_file(*tls.client_cert_path);
        if (!cert_text) return tl::unexpected(cert_text.error());
        auto key_text = quelm_common::file::read_whole_file(*tls.client_key_path);
        if (!key_text) return tl::unexpected(key_text.error());

        auto cert_sections = pem::read_sections(*cert_text);
        if (!cert_sections) return tl::unexpected("Failed to parse client certificate: " + cert_sections.error());
        auto decoded_chain = pem::decode_certificates(*cert_sections);
        if (!decoded_chain) return tl::unexpected("Failed to parse client certificate: " + decoded_chain.error());
        const std::vector<pem::Certificate>& chain = *decoded_chain;
        // Without this check chain.front() below would be undefined on an empty list.
        if (chain.empty()) return tl::unexpected(std::string("No certificates found in client certificate file"));

        auto key_sections = pem::read_sections(*key_text);
        if (!key_sections) return tl::unexpected("Failed to parse private key: " + key_sections.error());
        const pem::Section* key_section = pem::first_private_key(*key_sections);
        // Null here means the file was readable as PEM but held no private key, which is a
        // different failure from a key that does not decode.
        if (!key_section) return tl::unexpected(std::string("Failed to parse private key: no private key found"));
        auto key = pem::decode_private_key(*key_section);
        if (!key) return tl::unexpected("Failed to parse private key: " + key.error());

        // The file must list the client's own certificate first and its issuers after it: of three
        // certificates, chain[0] is presented as the client's and chain[1] and chain[2] are sent
        // along with it. OpenSSL attaches chain certificates to the context's current certificate,
        // so this call has to precede the loop.
        bool ok = SSL_CTX_use_certificate(ctx, chain.front().get()) == 1;
        for (std::size_t i = 1; ok && i < chain.size(); ++i) {
            ok = SSL_CTX_add1_chain_cert(ctx, chain[i].get()) == 1;
        }
        // The key goes in after the certificate so that the last call can check that the two
        // belong together. The && chain stops at the first failure, which leaves that call's error
        // as the one reported below.
        ok = ok && SSL_CTX_use_PrivateKey(ctx, key->get()) == 1 && SSL_CTX_check_private_key(ctx) == 1;
        if (!ok) return tl::unexpected("Failed to configure client authentication: " + quelm_common::openssl_error_text());
    }
    return context;
}

}  // namespace quelm_vnc_proxy
