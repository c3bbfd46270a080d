/*
 * Produces SQL Server's own forms of statements that the base class words differently. Inserts and
 * upserts first ask writesIdentity() whether the generated key is among the written columns, and
 * if so wrap the statement in SET IDENTITY_INSERT. An insert returns a column through OUTPUT, and
 * an upsert is a single MERGE. Values are bound as numbered placeholders in the order they appear
 * in the text.
 */
#include "lib/db/SqlServerDialect.hpp"

namespace db {

std::string SqlServerDialect::quote(std::string_view identifier) const {
    std::string out = "[";
    for (char c : identifier) {
        // Only the closing bracket ends the identifier, so only it is doubled: a]b becomes [a]]b].
        if (c == ']') out += ']';
        out += c;
    }
    out += ']';
    return out;
}

std::string SqlServerDialect::columnType(const Column& column) const {
    // Generated keys are bigint even for an int32 column, matching addedColumnType(), which uses
    // bigint for both integer kinds.
    if (column.autoIncrement) return "bigint IDENTITY(1,1)";
    return addedColumnType(column);
}

std::string SqlServerDialect::addedColumnType(const Column& column) const {
    // SQL Server does not accept nvarchar(MAX) as an index key, so a string key needs a bounded
    // length.
    if (column.primaryKey && column.kind == ColumnKind::string) return "nvarchar(256)";
    switch (column.kind) {
        case ColumnKind::boolean:
            return "bit";
        case ColumnKind::int32:
        case ColumnKind::int64:
            return "bigint";
        case ColumnKind::string:
            return "nvarchar(MAX)";
    }
    return "nvarchar(MAX)";
}

std::string SqlServerDialect::addColumn(const TableSchema& table, const Column& column) const {
    // SQL Server's ALTER TABLE takes ADD without the word COLUMN, so the base version cannot be
    // used.
    return "ALTER TABLE " + quote(table.name()) + " ADD " + quote(column.name) + " " +
           addedColumnType(column);
}

Sql SqlServerDialect::listColumns(const std::string& table) const {
    Sql sql;
    sql << "SELECT COLUMN_NAME FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_SCHEMA = SCHEMA_NAME() "
           "AND TABLE_NAME = ";
    sql.bind(table);
    return sql;
}

void SqlServerDialect::window(Sql& sql, const Window& window, bool hasOrderBy) const {
    if (!window.limit && window.offset <= 0) return;
    // OFFSET/FETCH exists only after an ORDER BY.
    if (!hasOrderBy) sql << " ORDER BY (SELECT NULL)";
    // FETCH is valid only after OFFSET, so the offset is written even when it is zero, and a
    // negative one becomes zero. On a statement without earlier values, limit 10 gives "OFFSET :p0
    // ROWS FETCH NEXT :p1 ROWS ONLY" with 0 and 10 bound.
    sql << " OFFSET ", sql.bind(window.offset > 0 ? window.offset : int64_t{0}), sql << " ROWS";
    if (window.limit) sql << " FETCH NEXT ", sql.bind(*window.limit), sql << " ROWS ONLY";
}

bool SqlServerDialect::writesIdentity(const TableSchema& table,
                                      const std::vector<const Column*>& columns) const {
    const Column* key = table.primaryKey();
    if (!key || !key->autoIncrement) return false;
    for (const Column* column : columns)
        if (column == key) return true;
    return false;
}

Sql SqlServerDialect::insert(const TableSchema& table, const std::vector<const Column*>& columns,
                             const std::vector<Value>& values, const Column* returning) const {
    Sql sql;
    const bool identity = writesIdentity(table, columns);
    // The server rejects an explicit value for an identity column unless this is on. A session can
    // have it on for just one table at a time, so it is switched off after the insert.
    if (identity) sql << "SET IDENTITY_INSERT " << quote(table.name()) << " ON; ";
    sql << "INSERT INTO " << quote(table.name()) << " (" << quotedList(columns) << ")";
    // OUTPUT belongs between the column list and VALUES, unlike the trailing RETURNING of the base
    // version.
    if (returning) sql << " OUTPUT INSERTED." << quote(returning->name);
    sql << " VALUES (";
    valueList(sql, values);
    sql << ")";
    if (identity) sql << "; SET IDENTITY_INSERT " << quote(table.name()) << " OFF";
    return sql;
}

Sql SqlServerDialect::upsert(const TableSchema& table, const std::vector<const Column*>& columns,
                             const std::vector<Value>& values,
                             const std::vector<const Column*>& updates) const {
    Sql sql;
    const bool identity = writesIdentity(table, columns);
    const std::string key = quote(table.primaryKey()->name);
    if (identity) sql << "SET IDENTITY_INSERT " << quote(table.name()) << " ON; ";
    // HOLDLOCK keeps the key range locked until the transaction ends. Without it, two sessions
    // could both find no match and both try to insert the same key.
    sql << "MERGE INTO " << quote(table.name()) << " WITH (HOLDLOCK) AS target USING (SELECT ";
    for (size_t i = 0; i < columns.size(); ++i) {
        if (i) sql << ",";
        // Each value is bound once, in the source row, and later clauses refer to it by name. The
        // loop runs over columns, so values must hold at least as many entries.
        sql.bind(values[i]);
        sql << " AS " << quote(columns[i]->name);
    }
    sql << ") AS source ON target." << key << "=source." << key;
    // With no updates the matched branch is left out, so an existing row stays as it is.
    if (!updates.empty()) {
        sql << " WHEN MATCHED THEN UPDATE SET ";
        for (size_t i = 0; i < updates.size(); ++i) {
            if (i) sql << ",";
            sql << "target." << quote(updates[i]->name) << "=source." << quote(updates[i]->name);
        }
    }
    sql << " WHEN NOT MATCHED THEN INSERT (" << quotedList(columns) << ") VALUES (";
    for (size_t i = 0; i < columns.size(); ++i) {
        if (i) sql << ",";
        sql << "source." << quote(columns[i]->name);
    }
    // MERGE must end with a semicolon, which also separates it from the SET that may follow.
    sql << ");";
    if (identity) sql << " SET IDENTITY_INSERT " << quote(table.name()) << " OFF";
    return sql;
}

}  // namespace db
