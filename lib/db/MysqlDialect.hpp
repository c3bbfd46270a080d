/*
 * Supplies the MySQL forms of the SQL that Dialect assembles. Type names, paging and upserts are
 * overridden, while plain inserts come from the base class. Because generatedId() answers
 * separateQuery, that insert gets no RETURNING clause and the id takes a second statement.
 */
#pragma once
#include "lib/db/Dialect.hpp"

namespace db {

// MySQL and MariaDB: backtick quoting, the generated id read back with LAST_INSERT_ID().
class MysqlDialect : public Dialect {
  public:
    Product product() const override { return Product::mysql; }
    std::string quote(std::string_view identifier) const override;
    std::string columnType(const Column& column) const override;
    std::string addedColumnType(const Column& column) const override;
    std::string createTable(const TableSchema& table) const override;
    Sql listColumns(const std::string& table) const override;
    void window(Sql& sql, const Window& window, bool hasOrderBy) const override;
    std::string beginSnapshot() const override {
        // The snapshot is taken here and not at the first read.
        return "START TRANSACTION WITH CONSISTENT SNAPSHOT, READ ONLY";
    }
    std::string beginWrite() const override { return "START TRANSACTION"; }
    GeneratedId generatedId() const override { return GeneratedId::separateQuery; }
    // LAST_INSERT_ID() is kept per connection, so this must run on the connection that did the
    // insert.
    std::string lastInsertIdQuery() const override { return "SELECT LAST_INSERT_ID()"; }
    Sql upsert(const TableSchema& table, const std::vector<const Column*>& columns,
               const std::vector<Value>& values,
               const std::vector<const Column*>& updates) const override;
};

}  // namespace db
