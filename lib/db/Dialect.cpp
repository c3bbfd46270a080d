/*
 * Builds the SQL that the products have in common and picks the dialect object for a product. The
 * shared builders leave the differences to virtual calls such as quote(), columnType() and
 * generatedId(), so a dialect overrides a whole statement only where its syntax departs from this
 * one. Values are bound as placeholders, while names go into the text through quote().
 */
#include "lib/db/Dialect.hpp"

#include "lib/db/MysqlDialect.hpp"
#include "lib/db/PostgresDialect.hpp"
#include "lib/db/SqlServerDialect.hpp"
#include "lib/db/SqliteDialect.hpp"

namespace db {

std::string Dialect::createTable(const TableSchema& table) const {
    std::string sql = "CREATE TABLE " + quote(table.name()) + " (";
    bool first = true;
    bool inlineKey = false;
    for (const Column& column : table.columns()) {
        if (!first) sql += ", ";
        first = false;
        std::string type = columnType(column);
        // SQLite's generated key carries PRIMARY KEY in its column type. Adding the table-level
        // clause as well would declare two primary keys, which the database rejects.
        if (column.primaryKey && type.find("PRIMARY KEY") != std::string::npos) inlineKey = true;
        sql += quote(column.name) + " " + type;
    }
    if (const Column* key = table.primaryKey(); key && !inlineKey)
        sql += ", PRIMARY KEY (" + quote(key->name) + ")";
    sql += ")";
    return sql;
}

std::string Dialect::addColumn(const TableSchema& table, const Column& column) const {
    return "ALTER TABLE " + quote(table.name()) + " ADD COLUMN " + quote(column.name) + " " +
           addedColumnType(column);
}

std::string Dialect::quotedList(const std::vector<const Column*>& columns) const {
    std::string out;
    for (size_t i = 0; i < columns.size(); ++i) {
        if (i) out += ",";
        out += quote(columns[i]->name);
    }
    return out;
}

// The placeholder number is the count of values already bound, so two values in a fresh statement
// give ":p0,:p1".
void Dialect::valueList(Sql& sql, const std::vector<Value>& values) const {
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) sql << ",";
        sql.bind(values[i]);
    }
}

Sql Dialect::insert(const TableSchema& table, const std::vector<const Column*>& columns,
                    const std::vector<Value>& values, const Column* returning) const {
    Sql sql;
    sql << "INSERT INTO " << quote(table.name()) << " (" << quotedList(columns) << ") VALUES (";
    valueList(sql, values);
    sql << ")";
    // With separateQuery, as in MySQL, a requested column is ignored here and the caller reads the
    // id through lastInsertIdQuery().
    if (returning && generatedId() == GeneratedId::inStatement)
        sql << " RETURNING " << quote(returning->name);
    return sql;
}

std::unique_ptr<Dialect> MakeDialect(Product product) {
    switch (product) {
        case Product::postgres:
            return std::make_unique<PostgresDialect>();
        case Product::sqlserver:
            return std::make_unique<SqlServerDialect>();
        case Product::mysql:
            return std::make_unique<MysqlDialect>();
        case Product::sqlite:
            return std::make_unique<SqliteDialect>();
    }
    // Reached only by a value outside the enumeration; the caller then gets a null pointer.
    return nullptr;
}

}  // namespace db
