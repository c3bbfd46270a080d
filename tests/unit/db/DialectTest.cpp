// The SQL each product gets. SQL Server cannot run on these machines, so its
// dialect is checked on the text it generates.
#include <gtest/gtest.h>

#include "lib/db/Dialect.hpp"
#include "tests/unit/db/TestRecords.hpp"

namespace {

using db::Product;

// One row holds the exact strings a product's dialect has to return, so a change in spelling or
// letter case fails the test.
struct TypeCase {
    Product product;
    const char* boolean;
    // SQL Server widens 32-bit fields to bigint, so its int32 and int64 entries are the same.
    // SQLite also has one entry for both, integer.
    const char* int32;
    const char* int64;
    // The declaration of an int32 field that is the generated key. In the SQLite row it already
    // contains PRIMARY KEY, which is why its CREATE TABLE must not add a key clause at the end.
    const char* generatedKey;
    const char* string;
    // Text that serves as the primary key needs a bounded length where the product cannot index
    // unbounded text: MySQL rejects a longtext key without a prefix length, and SQL Server rejects
    // nvarchar(MAX) as a key column. With utf8mb4, 191 characters take at most 191 * 4 = 764
    // bytes, which fits the 767-byte limit of older InnoDB row formats.
    const char* stringKey;
};

// The column types of each field kind per product.
const TypeCase kTypes[] = {
    {Product::postgres, "boolean", "integer", "bigint", "serial", "text", "text"},
    {Product::sqlserver, "bit", "bigint", "bigint", "bigint IDENTITY(1,1)", "nvarchar(MAX)",
     "nvarchar(256)"},
    {Product::mysql, "boolean", "int", "bigint", "int AUTO_INCREMENT", "longtext", "varchar(191)"},
    {Product::sqlite, "numeric", "integer", "integer", "integer PRIMARY KEY AUTOINCREMENT", "text",
     "text"},
};

// Both schemas are built once and shared by the loop, so a difference between the results can come
// only from the dialect. Columns are looked up by their converted names: the field "is_on" is
// found as "IsOn".
TEST(Dialect, ColumnTypesPerProduct) {
    testrecords::Records records;
    db::TableSchema item(records.type("Item"));
    db::TableSchema tag(records.type("Tag"));
    for (const auto& c : kTypes) {
        auto dialect = db::MakeDialect(c.product);
        // The loop runs the same lines for each product, so without the trace a failure would not
        // tell which one it belongs to.
        SCOPED_TRACE(std::string(db::DriverName(c.product)));
        EXPECT_EQ(dialect->columnType(*item.findColumn("IsOn")), c.boolean);
        EXPECT_EQ(dialect->columnType(*item.findColumn("Count")), c.int32);
        EXPECT_EQ(dialect->columnType(*item.findColumn("Stamp")), c.int64);
        // ID and Count are both int32 fields, yet ID gets the generated type because its name
        // makes it the key.
        EXPECT_EQ(dialect->columnType(*item.findColumn("ID")), c.generatedKey);
        EXPECT_EQ(dialect->columnType(*item.findColumn("Name")), c.string);
        // Item's Name and Tag's ID are both strings; only the key role of the second selects the
        // bounded type.
        EXPECT_EQ(dialect->columnType(*tag.findColumn("ID")), c.stringKey);
    }
}

// A quote character inside a name has to be doubled, or it would end the identifier early. For SQL
// Server that is the closing bracket: a]b becomes [a]]b].
TEST(Dialect, QuotingPerProduct) {
    EXPECT_EQ(db::MakeDialect(Product::postgres)->quote("MeetInfo"), "\"MeetInfo\"");
    EXPECT_EQ(db::MakeDialect(Product::sqlite)->quote("a\"b"), "\"a\"\"b\"");
    EXPECT_EQ(db::MakeDialect(Product::mysql)->quote("a`b"), "`a``b`");
    EXPECT_EQ(db::MakeDialect(Product::sqlserver)->quote("a]b"), "[a]]b]");
    // PostgreSQL keeps the case of quoted identifiers, so "MeetInfo" and "meetinfo" are two
    // different names there, while MySQL compares column names without regard to case.
    EXPECT_TRUE(db::MakeDialect(Product::postgres)->identifiersCaseSensitive());
    EXPECT_FALSE(db::MakeDialect(Product::mysql)->identifiersCaseSensitive());
}

TEST(Dialect, CreateTableDeclaresTheKeyOnce) {
    testrecords::Records records;
    db::TableSchema item(records.type("Item"));
    db::TableSchema loose(records.type("Loose"));
    // Columns follow the field order of the schema, and the repeated field "tags" does not appear.
    // The key is named in a clause of its own after the last column.
    EXPECT_EQ(db::MakeDialect(Product::sqlserver)->createTable(item),
              "CREATE TABLE [Item] ([ID] bigint IDENTITY(1,1), [Name] nvarchar(MAX), [IsOn] bit, "
              "[Stamp] bigint, "
              "[Count] bigint, PRIMARY KEY ([ID]))");
    // In PostgreSQL serial only supplies a sequence default and does not make the column a key, so
    // the PRIMARY KEY clause is still needed.
    EXPECT_EQ(
        db::MakeDialect(Product::postgres)->createTable(item),
        "CREATE TABLE \"Item\" (\"ID\" serial, \"Name\" text, \"IsOn\" boolean, \"Stamp\" bigint, "
        "\"Count\" integer, PRIMARY KEY (\"ID\"))");
    // SQLite declares the generated key inline and nowhere else.
    EXPECT_EQ(db::MakeDialect(Product::sqlite)->createTable(item),
              "CREATE TABLE \"Item\" (\"ID\" integer PRIMARY KEY AUTOINCREMENT, \"Name\" text, "
              "\"IsOn\" numeric, "
              "\"Stamp\" integer, \"Count\" integer)");
    // Loose has "Id", not "ID", so it has no key: the column stays longtext instead of
    // varchar(191), and no PRIMARY KEY clause is written.
    EXPECT_EQ(db::MakeDialect(Product::mysql)->createTable(loose),
              "CREATE TABLE `Loose` (`Id` longtext, `Note` longtext) DEFAULT CHARSET=utf8mb4");
}

TEST(Dialect, AddColumnPerProduct) {
    testrecords::Records records;
    db::TableSchema item(records.type("Item"));
    const db::Column& stamp = *item.findColumn("Stamp");
    const db::Column& key = *item.findColumn("ID");
    // Transact-SQL takes ADD without the word COLUMN, unlike the other products here.
    EXPECT_EQ(db::MakeDialect(Product::sqlserver)->addColumn(item, stamp),
              "ALTER TABLE [Item] ADD [Stamp] bigint");
    EXPECT_EQ(db::MakeDialect(Product::postgres)->addColumn(item, stamp),
              "ALTER TABLE \"Item\" ADD COLUMN \"Stamp\" bigint");
    EXPECT_EQ(db::MakeDialect(Product::mysql)->addColumn(item, stamp),
              "ALTER TABLE `Item` ADD COLUMN `Stamp` bigint");
    // A key added to an existing table is a plain column: no product can add a generated key there.
    EXPECT_EQ(db::MakeDialect(Product::sqlite)->addColumn(item, key),
              "ALTER TABLE \"Item\" ADD COLUMN \"ID\" integer");
}

// The two values of the window are the limit and then the offset. A limit of nullopt means no
// limit, and an offset of 0 adds no OFFSET except on SQL Server, where FETCH cannot stand without
// one.
struct WindowCase {
    Product product;
    db::Window window;
    // Tells the dialect whether the statement already has an ORDER BY. SQL Server accepts OFFSET
    // only after one, so the unordered case gets ORDER BY (SELECT NULL), which satisfies the
    // syntax without choosing an order.
    bool ordered;
    const char* text;
    // Listed in placeholder order, not in window order: for {10, 20} SQL Server writes the offset
    // first, so it binds {20, 10} where PostgreSQL binds {10, 20}.
    std::vector<int64_t> params;
};

// SQLite and MySQL have no OFFSET without a LIMIT, so an offset alone needs a limit that means
// "all rows". SQLite treats a negative limit as none and gets -1 as a parameter. MySQL gets
// 18446744073709551615, which is 2^64 - 1; that does not fit an int64_t parameter, so it stands in
// the text.
TEST(Dialect, PagingPerProduct) {
    const WindowCase cases[] = {
        {Product::postgres, {10, 20}, true, " LIMIT :p0 OFFSET :p1", {10, 20}},
        {Product::postgres, {std::nullopt, 5}, true, " OFFSET :p0", {5}},
        {Product::postgres, {7, 0}, true, " LIMIT :p0", {7}},
        {Product::sqlite, {std::nullopt, 5}, true, " LIMIT :p0 OFFSET :p1", {-1, 5}},
        {Product::mysql, {std::nullopt, 5}, true, " LIMIT 18446744073709551615 OFFSET :p0", {5}},
        {Product::mysql, {std::nullopt, 0}, true, "", {}},
        {Product::sqlserver, {10, 20}, true, " OFFSET :p0 ROWS FETCH NEXT :p1 ROWS ONLY", {20, 10}},
        {Product::sqlserver,
         {1, 0},
         false,
         " ORDER BY (SELECT NULL) OFFSET :p0 ROWS FETCH NEXT :p1 ROWS ONLY",
         {0, 1}},
        {Product::sqlserver, {std::nullopt, 3}, true, " OFFSET :p0 ROWS", {3}},
    };
    for (const auto& c : cases) {
        // A fresh statement for each case makes the placeholders start at :p0 and leaves only the
        // paging clause in the text.
        db::Sql sql;
        db::MakeDialect(c.product)->window(sql, c.window, c.ordered);
        EXPECT_EQ(sql.text, c.text) << db::DriverName(c.product);
        std::vector<int64_t> params;
        // std::get throws if a parameter holds another type, so this also checks that limits and
        // offsets are bound as int64_t.
        for (const auto& p : sql.params) params.push_back(std::get<int64_t>(p));
        EXPECT_EQ(params, c.params) << db::DriverName(c.product) << " " << c.text;
    }
}

TEST(Dialect, SqlServerInsertReturnsTheGeneratedKey) {
    testrecords::Records records;
    db::TableSchema item(records.type("Item"));
    auto dialect = db::MakeDialect(Product::sqlserver);
    // The generated key is left out of the column list so that the server assigns it. Values pair
    // with columns by position.
    const std::vector<const db::Column*> columns = {item.findColumn("Name"),
                                                    item.findColumn("IsOn")};
    // The last argument names the column to hand back. SQL Server places it as an OUTPUT clause
    // between the column list and VALUES.
    db::Sql sql = dialect->insert(item, columns, {std::string("a"), true}, item.primaryKey());
    EXPECT_EQ(sql.text, "INSERT INTO [Item] ([Name],[IsOn]) OUTPUT INSERTED.[ID] VALUES (:p0,:p1)");
    EXPECT_EQ(sql.params.size(), 2u);

    // An explicit value for the identity column needs IDENTITY_INSERT around the statement.
    const std::vector<const db::Column*> withKey = {item.findColumn("ID"), item.findColumn("Name")};
    // With nullptr there is no OUTPUT clause. The closing OFF matters because a SQL Server session
    // can have IDENTITY_INSERT on for just one table at a time.
    sql = dialect->insert(item, withKey, {int32_t{7}, std::string("a")}, nullptr);
    EXPECT_EQ(sql.text,
              "SET IDENTITY_INSERT [Item] ON; INSERT INTO [Item] ([ID],[Name]) VALUES (:p0,:p1); "
              "SET IDENTITY_INSERT [Item] OFF");
}

// The full column list supplies the row to insert, and the updates list names what is overwritten
// when the key already exists. The key itself is not among the updates.
TEST(Dialect, UpsertPerProduct) {
    testrecords::Records records;
    db::TableSchema tag(records.type("Tag"));
    const std::vector<const db::Column*> all = {tag.findColumn("ID"), tag.findColumn("Label"),
                                                tag.findColumn("Weight")};
    const std::vector<db::Value> values = {std::string("k"), std::string("l"), int32_t{3}};
    const std::vector<const db::Column*> updates = {tag.findColumn("Label"),
                                                    tag.findColumn("Weight")};

    // HOLDLOCK keeps the key range locked from the match to the insert, so two sessions cannot
    // both find the key absent and insert it. Each value is bound once in USING and then read
    // through source. SQL Server requires the final semicolon on MERGE.
    EXPECT_EQ(db::MakeDialect(Product::sqlserver)->upsert(tag, all, values, updates).text,
              "MERGE INTO [Tag] WITH (HOLDLOCK) AS target USING (SELECT :p0 AS [ID],:p1 AS "
              "[Label],:p2 AS [Weight]) "
              "AS source ON target.[ID]=source.[ID] WHEN MATCHED THEN UPDATE SET "
              "target.[Label]=source.[Label],"
              "target.[Weight]=source.[Weight] WHEN NOT MATCHED THEN INSERT "
              "([ID],[Label],[Weight]) VALUES "
              "(source.[ID],source.[Label],source.[Weight]);");
    // With no columns to update the WHEN MATCHED branch is dropped, so an existing row stays as it
    // is.
    EXPECT_EQ(db::MakeDialect(Product::sqlserver)->upsert(tag, all, values, {}).text,
              "MERGE INTO [Tag] WITH (HOLDLOCK) AS target USING (SELECT :p0 AS [ID],:p1 AS "
              "[Label],:p2 AS [Weight]) "
              "AS source ON target.[ID]=source.[ID] WHEN NOT MATCHED THEN INSERT "
              "([ID],[Label],[Weight]) VALUES "
              "(source.[ID],source.[Label],source.[Weight]);");
    // EXCLUDED is PostgreSQL's name for the row that was proposed for insertion.
    EXPECT_EQ(db::MakeDialect(Product::postgres)->upsert(tag, all, values, updates).text,
              "INSERT INTO \"Tag\" (\"ID\",\"Label\",\"Weight\") VALUES (:p0,:p1,:p2) ON CONFLICT "
              "(\"ID\") DO UPDATE "
              "SET \"Label\"=EXCLUDED.\"Label\",\"Weight\"=EXCLUDED.\"Weight\"");
    // MySQL needs at least one assignment after UPDATE, so an empty update list becomes the key
    // assigned to itself, which changes nothing.
    EXPECT_EQ(db::MakeDialect(Product::mysql)->upsert(tag, all, values, {}).text,
              "INSERT INTO `Tag` (`ID`,`Label`,`Weight`) VALUES (:p0,:p1,:p2) ON DUPLICATE KEY "
              "UPDATE `ID`=`ID`");
}

// The table name is compared as data, so it is bound as a parameter and not quoted as an
// identifier. The schema condition keeps out a table of the same name in another schema.
TEST(Dialect, SqlServerListsColumnsOfTheCurrentSchema) {
    db::Sql sql = db::MakeDialect(Product::sqlserver)->listColumns("MeetInfo");
    EXPECT_EQ(sql.text,
              "SELECT COLUMN_NAME FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_SCHEMA = "
              "SCHEMA_NAME() AND TABLE_NAME = :p0");
    // ASSERT ends the test here on a wrong count, before the next line indexes the vector.
    ASSERT_EQ(sql.params.size(), 1u);
    EXPECT_EQ(std::get<std::string>(sql.params[0]), "MeetInfo");
}

}  // namespace
