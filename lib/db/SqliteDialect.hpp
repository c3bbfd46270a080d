#pragma once
#include "lib/db/Dialect.hpp"

namespace db {

// SQLite: the generated key must be declared inline as INTEGER PRIMARY KEY.
class SqliteDialect : public Dialect {
  public:
    Product product() const override { return Product::sqlite; }
    std::string quote(std::string_view identifier) const override;
    std::string columnType(const Column& column) const override;
    std::string addedColumnType(const Column& column) const override;
    Sql listColumns(const std::string& table) const override;
    void window(Sql& sql, const Window& window, bool hasOrderBy) const override;
    // In write-ahead-log mode a read transaction keeps its snapshot.
    std::string beginSnapshot() const override { return "BEGIN"; }
    // Takes the write lock at once: a deferred transaction that reads first
    // could not be upgraded while another writer waits.
    std::string beginWrite() const override { return "BEGIN IMMEDIATE"; }
    GeneratedId generatedId() const override { return GeneratedId::inStatement; }
    Sql upsert(const TableSchema& table, const std::vector<const Column*>& columns,
               const std::vector<Value>& values,
               const std::vector<const Column*>& updates) const override;
};

}  // namespace db
