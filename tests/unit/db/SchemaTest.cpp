/*
 * Checks how protobuf descriptors become table definitions. Field names turn into column names,
 * scalar fields into typed columns, a field named ID into the key, and message members into
 * relations. Names are tested on plain strings, while the other tests build schemas from run-time
 * record types. Relations are read from schemas held by a registry, since they depend on other
 * tables.
 */
#include <gtest/gtest.h>

#include "lib/db/Schema.hpp"
#include "tests/unit/db/TestRecords.hpp"

namespace {

// The first letter is raised, and an underscore before a lower-case letter is dropped while that
// letter is raised. An underscore before a digit stays, so "a_1" gives "A_1", and a leading one
// becomes X.
TEST(ColumnNameOf, FollowsTheStoredTableNaming) {
    const std::pair<const char*, const char*> cases[] = {
        {"ID", "ID"},
        {"MeetInfoID", "MeetInfoID"},
        {"text", "Text"},
        {"user_name", "UserName"},
        {"isDelete", "IsDelete"},
        {"insert_time", "InsertTime"},
        {"to_user_id", "ToUserId"},
        {"is_private", "IsPrivate"},
        {"page_count", "PageCount"},
        {"pid", "Pid"},
        {"id", "Id"},
        {"type", "Type"},
        {"server_id", "ServerId"},
        {"update32", "Update32"},
        {"_hidden", "XHidden"},
        {"a_1", "A_1"},
    };
    for (const auto& [field, column] : cases) EXPECT_EQ(db::ColumnNameOf(field), column) << field;
}

TEST(TableSchema, ScalarFieldsInOrderWithKeyRule) {
    testrecords::Records records;
    db::TableSchema item(records.type("Item"));
    ASSERT_EQ(item.name(), "Item");
    std::vector<std::string> names;
    for (const auto& column : item.columns()) names.push_back(column.name);
    // The repeated field is not a column.
    EXPECT_EQ(names, (std::vector<std::string>{"ID", "Name", "IsOn", "Stamp", "Count"}));
    ASSERT_NE(item.primaryKey(), nullptr);
    // An int32 ID is generated by the database; Tag's string ID below is not.
    EXPECT_TRUE(item.primaryKey()->autoIncrement);
    EXPECT_EQ(item.columns()[2].kind, db::ColumnKind::boolean);
    EXPECT_EQ(item.columns()[3].kind, db::ColumnKind::int64);

    db::TableSchema tag(records.type("Tag"));
    ASSERT_NE(tag.primaryKey(), nullptr);
    EXPECT_FALSE(tag.primaryKey()->autoIncrement);

    // Only a field named exactly "ID" is a key.
    db::TableSchema loose(records.type("Loose"));
    EXPECT_EQ(loose.primaryKey(), nullptr);

    // The flag asks for an exact case match: "isOn" finds "IsOn" only when it is false.
    EXPECT_NE(item.findColumn("isOn", false), nullptr);
    EXPECT_EQ(item.findColumn("isOn", true), nullptr);
}

TEST(Registry, ResolvesRelationsByKeyNames) {
    testrecords::Records records;
    db::Registry registry;
    // Seat is added before Link, so its relation to Link must resolve although the target comes
    // later.
    for (const char* name : {"Meet", "Seat", "Link"}) registry.add(records.type(name));

    const db::TableSchema* seat = registry.find("Seat");
    ASSERT_NE(seat, nullptr);
    ASSERT_EQ(seat->relations().size(), 2u);
    // Relations follow field order. For belongsTo the foreign key is in Seat itself; for hasOne it
    // is in Link.
    EXPECT_EQ(seat->relations()[0].kind, db::RelationKind::belongsTo);
    EXPECT_EQ(seat->relations()[0].foreignKey, "MeetID");
    EXPECT_EQ(seat->relations()[1].kind, db::RelationKind::hasOne);
    EXPECT_EQ(seat->relations()[1].foreignKey, "SeatID");

    const db::TableSchema* meet = registry.find("Meet");
    ASSERT_EQ(meet->relations().size(), 1u);
    EXPECT_EQ(meet->relations()[0].kind, db::RelationKind::hasMany);
    EXPECT_EQ(meet->relations()[0].foreignKey, "MeetID");
    // Message members are never columns.
    EXPECT_EQ(seat->findColumn("Meet"), nullptr);
}

}  // namespace
