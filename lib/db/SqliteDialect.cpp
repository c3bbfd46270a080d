/*
 * Produces SQLite's column types, column listing, paging and upsert. Quoting is shared with
 * PostgreSQL through DoubleQuoted(), and the upsert continues the base class's insert with a
 * conflict clause on the primary key.
 */
#include "lib/db/SqliteDialect.hpp"

#include "lib/db/PostgresDialect.hpp"

namespace db {

std::string SqliteDialect::quote(std::string_view identifier) const {
    return DoubleQuoted(identifier);
}

std::string SqliteDialect::columnType(const Column& column) const {
    // AUTOINCREMENT is allowed only on an inline INTEGER PRIMARY KEY; createTable() finds those
    // words and leaves out its own key clause.
    if (column.autoIncrement) return "integer PRIMARY KEY AUTOINCREMENT";
    return addedColumnType(column);
}

std::string SqliteDialect::addedColumnType(const Column& column) const {
    switch (column.kind) {
        case ColumnKind::boolean:
            return "numeric";
        case ColumnKind::int32:
        case ColumnKind::int64:
            return "integer";
        case ColumnKind::string:
            return "text";
    }
    return "text";
}

Sql SqliteDialect::listColumns(const std::string& table) const {
    Sql sql;
    sql << "SELECT name FROM pragma_table_info(";
    sql.bind(table);
    sql << ")";
    return sql;
}

void SqliteDialect::window(Sql& sql, const Window& window, bool) const {
    // SQLite has no OFFSET without LIMIT; -1 means no limit.
    if (window.limit || window.offset > 0) sql << " LIMIT ", sql.bind(window.limit.value_or(-1));
    if (window.offset > 0) sql << " OFFSET ", sql.bind(window.offset);
}

Sql SqliteDialect::upsert(const TableSchema& table, const std::vector<const Column*>& columns,
                          const std::vector<Value>& values,
                          const std::vector<const Column*>& updates) const {
    Sql sql = insert(table, columns, values, nullptr);
    // Requires a table with a primary key, as the pointer is not checked.
    sql << " ON CONFLICT (" << quote(table.primaryKey()->name) << ") DO ";
    if (updates.empty()) {
        sql << "NOTHING";
        return sql;
    }
    sql << "UPDATE SET ";
    for (size_t i = 0; i < updates.size(); ++i) {
        if (i) sql << ",";
        // The excluded row holds the values the insert tried to write, so nothing is bound again.
        sql << quote(updates[i]->name) << "=excluded." << quote(updates[i]->name);
    }
    return sql;
}

}  // namespace db
