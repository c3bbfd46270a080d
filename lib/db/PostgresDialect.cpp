/*
 * Produces PostgreSQL's column types, catalogue query, paging and upsert. The upsert extends the
 * base class's insert, so its placeholders are numbered by that insert and the conflict clause
 * adds none of its own. DoubleQuoted() is a free function so that the SQLite dialect can share the
 * quoting rule.
 */
#include "lib/db/PostgresDialect.hpp"

namespace db {

std::string DoubleQuoted(std::string_view identifier) {
    std::string out = "\"";
    for (char c : identifier) {
        // Doubling keeps an embedded quote from ending the identifier: a"b becomes "a""b".
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

std::string PostgresDialect::quote(std::string_view identifier) const {
    return DoubleQuoted(identifier);
}

std::string PostgresDialect::columnType(const Column& column) const {
    // The serial types also create the sequence that fills the key; addedColumnType() gives the
    // plain integer type instead.
    if (column.autoIncrement) return column.kind == ColumnKind::int64 ? "bigserial" : "serial";
    return addedColumnType(column);
}

std::string PostgresDialect::addedColumnType(const Column& column) const {
    switch (column.kind) {
        case ColumnKind::boolean:
            return "boolean";
        case ColumnKind::int32:
            return "integer";
        case ColumnKind::int64:
            return "bigint";
        case ColumnKind::string:
            return "text";
    }
    return "text";
}

Sql PostgresDialect::listColumns(const std::string& table) const {
    Sql sql;
    sql << "SELECT column_name FROM information_schema.columns WHERE table_schema = "
           "current_schema() AND table_name = ";
    sql.bind(table);
    return sql;
}

void PostgresDialect::window(Sql& sql, const Window& window, bool) const {
    if (window.limit) sql << " LIMIT ", sql.bind(*window.limit);
    if (window.offset > 0) sql << " OFFSET ", sql.bind(window.offset);
}

Sql PostgresDialect::upsert(const TableSchema& table, const std::vector<const Column*>& columns,
                            const std::vector<Value>& values,
                            const std::vector<const Column*>& updates) const {
    // A null returning column keeps RETURNING out, since it would have to follow the conflict
    // clause.
    Sql sql = insert(table, columns, values, nullptr);
    // The key is dereferenced unchecked, so the table must have a primary key.
    sql << " ON CONFLICT (" << quote(table.primaryKey()->name) << ") DO ";
    if (updates.empty()) {
        sql << "NOTHING";
        return sql;
    }
    sql << "UPDATE SET ";
    for (size_t i = 0; i < updates.size(); ++i) {
        if (i) sql << ",";
        // EXCLUDED is the row the insert proposed, so the new values need not be bound twice.
        sql << quote(updates[i]->name) << "=EXCLUDED." << quote(updates[i]->name);
    }
    return sql;
}

}  // namespace db
