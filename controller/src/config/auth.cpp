// The identity-service connection: reading the extra CA certificates.
#include "config/model.hpp"
#include "quelm/common/file.hpp"
#include "quelm/common/pem.hpp"

namespace quelm_controller::config::auth {
namespace {

namespace pem = quelm_common::pem;
using keystone_middleware::config::Certificate;

// Every certificate of a PEM bundle; a bundle without one, or with a block that does not
// parse, fails with the parser's text.
tl::expected<std::vector<Certificate>, std::string> parse_pem_bundle(const std::string& text) {
    auto sections = pem::read_sections(text);
    if (!sections) return tl::unexpected(sections.error());
    auto decoded = pem::decode_certificates(*sections);
    if (!decoded) return tl::unexpected(decoded.error());
    if (decoded->empty()) return tl::unexpected(std::string("no certificate found"));
    std::vector<Certificate> certificates;
    for (pem::Section& section : *sections)
        if (pem::is_certificate(section)) certificates.push_back(Certificate{std::move(section.der)});
    return certificates;
}

}  // namespace

tl::expected<keystone_middleware::config::ConnectionConfig, std::string> ConnectionConfig::parse_config() const {
    keystone_middleware::config::ConnectionConfig parsed;
    if (cacert) {
        auto text = quelm_common::file::read_whole_file(*cacert);
        if (!text) return tl::unexpected("Failed to read cacert: " + text.error());
        auto certificates = parse_pem_bundle(*text);
        if (!certificates) return tl::unexpected("Failed to parse cacert: " + certificates.error());
        parsed.certificates = std::move(*certificates);
    }
    parsed.timeout = timeout_secs;
    parsed.verify = verify;
    parsed.require_https = require_https;
    return parsed;
}

}  // namespace quelm_controller::config::auth
