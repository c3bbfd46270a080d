#pragma once
// One access layer over the four products: a pool of SOCI sessions, tables
// derived from record types, and the record operations the server needs
// (insert, save, first-row and filtered reads, counts, conditional updates,
// a left outer join). Every value is a bound parameter; identifiers come from
// the schema and are quoted by the product's dialect. Safe for concurrent
// use: every operation leases its own session.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "lib/db/Dialect.hpp"
#include "lib/db/Error.hpp"
#include "lib/db/Product.hpp"
#include "lib/db/Schema.hpp"
#include "lib/db/Value.hpp"

namespace db {

struct Options {
    // Sessions opened at start; statements beyond this many wait for a free one.
    size_t poolSize = 8;
    // SQLite: how long a writer waits for another writer's lock before failing.
    std::chrono::milliseconds sqliteBusyTimeout{30000};
    // SQLite: size in bytes past which a writer checkpoints the write-ahead log
    // and truncates it. SQLite's own checkpoints never shrink the file and
    // give up while readers keep using the log, so under steady reads it
    // would otherwise grow for the life of the database file.
    uint64_t sqliteWalLimit = 16u << 20;
    // Failed statements (including "record not found") and slow ones are
    // printed in colour to standard output, with their text but never their values.
    bool diagnostics = true;
    std::chrono::milliseconds slowThreshold{200};
};

class Database {
  public:
    // Opens the sessions; the connection string is written as deployments
    // write it for the product (see ConnectionString.hpp).
    static Result<std::unique_ptr<Database>> Open(Product product,
                                                  std::string_view connectionString,
                                                  const Options& options = {});
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    Product product() const;
    const Dialect& dialect() const;

    // Tables are registered before the database is shared between threads.
    const TableSchema& registerTable(const google::protobuf::Descriptor* descriptor);
    const TableSchema* table(const google::protobuf::Descriptor* descriptor) const;
    const TableSchema* table(std::string_view name) const;

    // Creates the table when missing, otherwise adds the columns it lacks.
    // Existing rows and columns stay; nothing is dropped or renamed.
    Result<void> migrate(const TableSchema& table);
    // Column names of a stored table; empty when the table does not exist.
    Result<std::vector<std::string>> existingColumns(const std::string& table);

    // INSERT of every column. A generated key that is 0 is left to the
    // database and written back into the record. Related members are written
    // too: a missing related row is inserted, an existing one is left as it
    // is except for the key that ties it to this record.
    Result<void> insert(google::protobuf::Message& record);
    // INSERT, or UPDATE of every column when a row with the key exists
    // (an INSERT when the key is 0 or empty). Related members as for insert.
    Result<void> save(google::protobuf::Message& record);

    // The first matching row in key order; Error::NotFound when none.
    Result<void> first(google::protobuf::Message& record, const Conditions& where);
    // Same, with the member `member` filled from a LEFT OUTER JOIN (left
    // unset when no related row matches).
    Result<void> firstJoined(google::protobuf::Message& record, std::string_view member,
                             const Conditions& where);

    // Filtered, ordered, windowed read; `next` supplies the record for each row.
    Result<void> find(const google::protobuf::Descriptor* descriptor, const Query& query,
                      const std::function<google::protobuf::Message&()>& next);
    template <typename T>
    Result<std::vector<T>> find(const Query& query);

    Result<int64_t> count(const google::protobuf::Descriptor* descriptor, const Conditions& where);

    // find and a count under `countWhere`, both read from one snapshot of the
    // data where the product offers one, so that a page and its total agree
    // while others write. Returns the count.
    Result<int64_t> findCounted(const google::protobuf::Descriptor* descriptor, const Query& query,
                                const Conditions& countWhere,
                                const std::function<google::protobuf::Message&()>& next);
    template <typename T>
    Result<int64_t> findCounted(const Query& query, const Conditions& countWhere,
                                std::vector<T>& rows);

    // insert of each record in one transaction on one session: all rows are
    // stored or none (keys already written back into records stay set).
    // Many rows then cost one commit.
    Result<void> insertAll(const std::vector<google::protobuf::Message*>& records);

    // UPDATE of the assigned columns on the matching rows; returns the rows
    // matched. Refused without conditions, so that no caller can change a
    // whole table by passing empty filters.
    Result<int64_t> update(const google::protobuf::Descriptor* descriptor,
                           const Assignments& assignments, const Conditions& where);

    // A statement built by the caller (tests, benchmarks): returns the rows changed.
    Result<int64_t> execute(const Sql& sql);

  private:
    struct Impl;
    explicit Database(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

template <typename T>
Result<std::vector<T>> Database::find(const Query& query) {
    std::vector<T> rows;
    auto done = find(T::descriptor(), query,
                     [&rows]() -> google::protobuf::Message& { return rows.emplace_back(); });
    if (!done) return std::unexpected(done.error());
    return rows;
}

template <typename T>
Result<int64_t> Database::findCounted(const Query& query, const Conditions& countWhere,
                                      std::vector<T>& rows) {
    return findCounted(T::descriptor(), query, countWhere,
                       [&rows]() -> google::protobuf::Message& { return rows.emplace_back(); });
}

}  // namespace db
