#include "lib/db/MysqlDialect.hpp"

namespace db {

std::string MysqlDialect::quote(std::string_view identifier) const {
    std::string out = "`";
    for (char c : identifier) {
        if (c == '`') out += '`';
        out += c;
    }
    out += '`';
    return out;
}

std::string MysqlDialect::columnType(const Column& column) const {
    if (column.autoIncrement)
        return column.kind == ColumnKind::int64 ? "bigint AUTO_INCREMENT" : "int AUTO_INCREMENT";
    if (column.primaryKey && column.kind == ColumnKind::string) return "varchar(191)";
    return addedColumnType(column);
}

std::string MysqlDialect::addedColumnType(const Column& column) const {
    if (column.primaryKey && column.kind == ColumnKind::string) return "varchar(191)";
    switch (column.kind) {
        case ColumnKind::boolean:
            return "boolean";
        case ColumnKind::int32:
            return "int";
        case ColumnKind::int64:
            return "bigint";
        case ColumnKind::string:
            return "longtext";
    }
    return "longtext";
}

// A server or database whose default character set is not utf8mb4 (MariaDB
// still defaults to latin1) would turn names and chat outside Latin-1 into
// question marks; the tables therefore ask for utf8mb4 themselves.
std::string MysqlDialect::createTable(const TableSchema& table) const {
    return Dialect::createTable(table) + " DEFAULT CHARSET=utf8mb4";
}

Sql MysqlDialect::listColumns(const std::string& table) const {
    Sql sql;
    sql << "SELECT column_name FROM information_schema.columns WHERE table_schema = DATABASE() AND "
           "table_name = ";
    sql.bind(table);
    return sql;
}

void MysqlDialect::window(Sql& sql, const Window& window, bool) const {
    // MySQL has no OFFSET without LIMIT; the largest row count stands for "no limit".
    if (window.limit) {
        sql << " LIMIT ", sql.bind(*window.limit);
    } else if (window.offset > 0) {
        sql << " LIMIT 18446744073709551615";
    }
    if (window.offset > 0) sql << " OFFSET ", sql.bind(window.offset);
}

Sql MysqlDialect::upsert(const TableSchema& table, const std::vector<const Column*>& columns,
                         const std::vector<Value>& values,
                         const std::vector<const Column*>& updates) const {
    Sql sql = insert(table, columns, values, nullptr);
    sql << " ON DUPLICATE KEY UPDATE ";
    if (updates.empty()) {
        // Assigning the key to itself changes nothing and, unlike INSERT IGNORE,
        // lets every other error through.
        const std::string key = quote(table.primaryKey()->name);
        sql << key << "=" << key;
        return sql;
    }
    for (size_t i = 0; i < updates.size(); ++i) {
        if (i) sql << ",";
        sql << quote(updates[i]->name) << "=VALUES(" << quote(updates[i]->name) << ")";
    }
    return sql;
}

}  // namespace db
