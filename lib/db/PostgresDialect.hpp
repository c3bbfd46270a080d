/*
 * Supplies the PostgreSQL forms of the SQL that Dialect assembles. Identifiers are quoted and
 * treated as case-sensitive, and generated ids come back from the insert itself. The quoting
 * helper is declared here for use outside the class.
 */
#pragma once
#include "lib/db/Dialect.hpp"

namespace db {

// PostgreSQL: mixed-case names are kept only inside double quotes.
class PostgresDialect : public Dialect {
  public:
    Product product() const override { return Product::postgres; }
    std::string quote(std::string_view identifier) const override;
    bool identifiersCaseSensitive() const override { return true; }
    std::string columnType(const Column& column) const override;
    std::string addedColumnType(const Column& column) const override;
    Sql listColumns(const std::string& table) const override;
    void window(Sql& sql, const Window& window, bool hasOrderBy) const override;
    std::string beginSnapshot() const override {
        // Repeatable read gives all queries of the transaction one snapshot; READ ONLY makes the
        // database refuse writes to ordinary tables.
        return "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY";
    }
    // This answer makes the base insert() append RETURNING when a column is asked for.
    GeneratedId generatedId() const override { return GeneratedId::inStatement; }
    Sql upsert(const TableSchema& table, const std::vector<const Column*>& columns,
               const std::vector<Value>& values,
               const std::vector<const Column*>& updates) const override;
};

// Double-quote quoting with embedded quotes doubled (PostgreSQL and SQLite).
std::string DoubleQuoted(std::string_view identifier);

}  // namespace db
