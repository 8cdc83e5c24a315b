/*
 * Builds the key path of a failure from the inside out: each enclosing level puts its name or
 * index in front, and text() joins message, path and origin.
 */
#include "config/error.hpp"

namespace quelm_controller::config {

std::string ConfigError::text() const {
    std::string out = message;
    if (!key.empty()) out += " for key `" + key + "`";
    if (origin) out += " in " + *origin;
    return out;
}

ConfigError ConfigError::in_member(std::string_view name) && {
    std::string inner = std::move(key);
    key = std::string(name);
    // An inner path `[0].c` placed in `b` gives `b[0].c`, while `c` gives `b.c`.
    if (!inner.empty()) key += (inner.front() == '[' ? "" : ".") + inner;
    return std::move(*this);
}

ConfigError ConfigError::in_element(std::size_t index) && {
    std::string inner = std::move(key);
    key = "[" + std::to_string(index) + "]";
    if (!inner.empty()) key += (inner.front() == '[' ? "" : ".") + inner;
    return std::move(*this);
}

}  // namespace quelm_controller::config
