// The TLS client settings for the connections to node agents, from the `tls` section.
#pragma once

#include "config/model.hpp"
#include "state.hpp"

#include <tl/expected.hpp>

#include <string>

namespace quelm_vnc_proxy {

// Nothing when none of the three paths is set. Otherwise a context that trusts exactly the
// CA file's certificates (never the system's) and, when both client paths are set,
// presents that certificate chain and key.
tl::expected<TlsConnector, std::string> build_tls_connector(const quelm_controller::config::TlsConfig& tls);

}  // namespace quelm_vnc_proxy
