// Reading the identity-service settings from the configuration tree (ConfigSource): the
// record tables the reader of the `auth` section finds for its members.
#pragma once

#include "quelm/common/serde/record.hpp"
#include "quelm/keystone/config.hpp"

namespace keystone_middleware::config {

const quelm_common::serde::Record<CacheConfig>& serde_record(quelm_common::serde::tag<CacheConfig>);

// A time span written as a table of `secs` and `nanos`; whole seconds in `nanos` carry over.
bool read_duration(quelm_common::serde::Source& src, Duration& out);

}  // namespace keystone_middleware::config

namespace keystone_middleware::config::auth {

const quelm_common::serde::Record<KeystoneConfig>& serde_record(quelm_common::serde::tag<KeystoneConfig>);

}  // namespace keystone_middleware::config::auth
