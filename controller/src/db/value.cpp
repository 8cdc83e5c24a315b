/*
 * Turns a bound value into text by dispatching on the alternative its variant currently holds,
 * with one overload for each alternative.
 */
#include "db/value.hpp"

#include <fmt/format.h>

namespace quelm_controller::db {

std::optional<std::string> bound_text(const Value& value) {
    struct Visitor {
        std::optional<std::string> operator()(std::monostate) const { return std::nullopt; }
        std::optional<std::string> operator()(bool v) const { return v ? "true" : "false"; }
        std::optional<std::string> operator()(std::int64_t v) const { return std::to_string(v); }
        // The shortest digits that read back to the same double: 0.1 gives "0.1", where
        // std::to_string would give "0.100000".
        std::optional<std::string> operator()(double v) const { return fmt::format("{}", v); }
        std::optional<std::string> operator()(const std::string&) const { return std::nullopt; }
        std::optional<std::string> operator()(const Blob&) const { return std::nullopt; }
        // Already in UTC, since Value's constructor converts it.
        std::optional<std::string> operator()(const Timestamp& v) const { return quelm_common::datetime::format_storage(v); }
        std::optional<std::string> operator()(const Uuid& v) const { return v.to_string(); }
    };
    return std::visit(Visitor{}, value.storage());
}

}  // namespace quelm_controller::db
