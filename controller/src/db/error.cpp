/*
 * Forms the display text of a database error by putting a prefix chosen from its kind before the
 * message; the code is left out.
 */
#include "db/error.hpp"

namespace quelm_controller::db {

namespace {
std::string_view prefix(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::Connection:
        case ErrorKind::Timeout: return "Connection Error: ";
        case ErrorKind::UniqueViolation:
        case ErrorKind::ForeignKey:
        case ErrorKind::Statement: return "Execution Error: ";
        case ErrorKind::Decode: return "Type Error: ";
        case ErrorKind::Configuration:
        case ErrorKind::Migration: return "";
        case ErrorKind::Custom: return "Custom Error: ";
    }
    // Reached only for a value outside the enumeration, as the switch covers each enumerator.
    return "";
}
}  // namespace

std::string DbError::display() const {
    std::string out(prefix(kind));
    out += message;
    return out;
}

}  // namespace quelm_controller::db
