#pragma once
#include "lib/db/Dialect.hpp"

namespace db {

// Microsoft SQL Server through ODBC: bracket quoting, OFFSET/FETCH paging,
// OUTPUT for generated ids, MERGE for upserts.
class SqlServerDialect : public Dialect {
  public:
    Product product() const override { return Product::sqlserver; }
    std::string quote(std::string_view identifier) const override;
    std::string columnType(const Column& column) const override;
    std::string addedColumnType(const Column& column) const override;
    std::string addColumn(const TableSchema& table, const Column& column) const override;
    Sql listColumns(const std::string& table) const override;
    void window(Sql& sql, const Window& window, bool hasOrderBy) const override;
    // Snapshot isolation is a database option that is off by default.
    std::string beginSnapshot() const override { return {}; }
    std::string beginWrite() const override { return "BEGIN TRANSACTION"; }
    GeneratedId generatedId() const override { return GeneratedId::inStatement; }
    Sql insert(const TableSchema& table, const std::vector<const Column*>& columns,
               const std::vector<Value>& values, const Column* returning) const override;
    Sql upsert(const TableSchema& table, const std::vector<const Column*>& columns,
               const std::vector<Value>& values,
               const std::vector<const Column*>& updates) const override;

  private:
    bool writesIdentity(const TableSchema& table, const std::vector<const Column*>& columns) const;
};

}  // namespace db
