#pragma once
// Errors of the database layer: values, never exceptions.
#include <expected>
#include <string>

namespace db {

struct Error {
    enum class Kind {
        notFound,         // a first-row read matched nothing
        refused,          // the layer refused the statement (an update without conditions)
        invalidArgument,  // a caller named a column the table does not have, or a bad connection
                          // string
        statement,        // the database rejected or failed the statement
        connection,       // the database could not be reached
    };

    Kind kind = Kind::statement;
    std::string message;

    bool isNotFound() const { return kind == Kind::notFound; }

    static Error NotFound() { return {Kind::notFound, "record not found"}; }
    static Error Refused(std::string text) { return {Kind::refused, std::move(text)}; }
    static Error Invalid(std::string text) { return {Kind::invalidArgument, std::move(text)}; }
};

// Log statements print the message alone.
inline std::string toLogText(const Error& error) {
    return error.message;
}

template <typename T>
using Result = std::expected<T, Error>;

// The database did not answer, as opposed to refusing the statement: what
// writers retry later.
inline bool Unreachable(const Result<void>& result) {
    return !result && result.error().kind == Error::Kind::connection;
}

}  // namespace db
