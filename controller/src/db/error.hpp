// The database layer's error value.
#pragma once

#include <string>

namespace quelm_controller::db {

enum class ErrorKind {
    Connection,       // the connection could not be opened or was lost
    Timeout,          // no connection within the acquire time-out, or no answer within the statement time-out
    UniqueViolation,  // a statement broke a unique or primary key
    ForeignKey,       // a statement broke a foreign key
    Statement,        // any other failure the database reported for a statement
    Decode,           // a column could not be read as the requested type
    Configuration,    // the database URL cannot be used
    Migration,        // the schema history does not match this program
    Custom,           // a refusal of the code above the database layer
};

struct DbError {
    ErrorKind kind = ErrorKind::Statement;
    std::string message;  // the database's own message, or ours; never a password
    std::string code;     // PostgreSQL SQLSTATE or SQLite extended result code, when the database raised it

    // The text shown to users and written to logs.
    std::string display() const;

    static DbError custom(std::string text) { return {ErrorKind::Custom, std::move(text), {}}; }
};

}  // namespace quelm_controller::db
