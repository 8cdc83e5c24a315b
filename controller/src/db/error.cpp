#include "db/error.hpp"

namespace quelm_controller::db {

std::string DbError::display() const {
    switch (kind) {
        case ErrorKind::Connection: return "Connection Error: " + message;
        case ErrorKind::Timeout: return "Connection Error: " + message;
        case ErrorKind::UniqueViolation:
        case ErrorKind::ForeignKey:
        case ErrorKind::Statement: return "Execution Error: " + message;
        case ErrorKind::Decode: return "Type Error: " + message;
        case ErrorKind::Configuration:
        case ErrorKind::Migration: return message;
        case ErrorKind::Custom: return "Custom Error: " + message;
    }
    return message;
}

}  // namespace quelm_controller::db
