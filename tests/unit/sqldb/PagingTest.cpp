/*
 * Checks how sqldb::PageQuery turns a page request into a limit, an offset and an order, and how
 * sqldb::Filters chooses its conditions. The tests look at the built query objects and open no
 * database. Tables of cases hold the edges: page numbers whose arithmetic leaves 32 bits, and sort
 * texts that are not exactly a column and a direction. The column names come from the schema of
 * main::UserRoom.
 */
#include <climits>

#include <gtest/gtest.h>

#include "dto/model.pb.h"
#include "lib/db/Dialect.hpp"
#include "pkg/sqldb/Paging.hpp"

namespace {

struct PageCase {
    int32_t page;
    int32_t size;
    // Empty means the query has no limit, which is different from a limit of 0.
    std::optional<int64_t> limit;
    int64_t offset;
};

TEST(PageQuery, PageArithmeticIn32Bits) {
    // The offset is (page - 1) * size in 32 bits, and a negative result becomes 0: page -4 of size
    // 10 gives -50, so nothing is skipped. Page 214748365 gives 2147483640, just under the maximum
    // of 2147483647; the next page would give 2147483650, which wraps to -2147483646 and so also
    // ends as 0.
    const PageCase cases[] = {
        {0, 0, 1, 0},  // both count as 1
        {1, 10, 10, 0},
        {3, 10, 10, 20},            // page 3 skips 20 rows
        {3, -1, std::nullopt, 0},   // negative size: no limit, offset (2 * -1) skips nothing
        {-1, -1, std::nullopt, 2},  // (-2) * (-1) = 2
        {-4, 10, 10, 0},
        {214748365, 10, 10, 2147483640},
        {214748366, 10, 10, 0},  // (page - 1) * size wraps negative
        {INT32_MIN, 2, 2, 0},    // page - 1 wraps to INT32_MAX, times 2 wraps to -2
    };
    auto dialect = db::MakeDialect(db::Product::sqlite);
    db::TableSchema table(main::UserRoom::descriptor());
    for (const auto& c : cases) {
        auto query = sqldb::PageQuery(*dialect, table, {c.page, c.size, "ID", ""});
        ASSERT_TRUE(query);
        EXPECT_EQ(query->window.limit, c.limit) << c.page << "/" << c.size;
        EXPECT_EQ(query->window.offset, c.offset) << c.page << "/" << c.size;
    }
}

TEST(PageQuery, SortMustNameAColumnAndADirection) {
    struct SortCase {
        db::Product product;
        const char* sortBy;
        const char* sortDir;
        bool accepted;
        bool descending;
    };
    // The whole text has to match: "title" is refused although MeetTitle exists, and so is a valid
    // name with anything after it. An empty direction sorts ascending, while an empty column is
    // refused.
    const SortCase cases[] = {
        {db::Product::postgres, "MeetTitle", "", true, false},
        {db::Product::postgres, "ID", "DESC", true, true},
        {db::Product::postgres, "ID", "desc", true, true},
        {db::Product::postgres, "ID", "Asc", true, false},
        {db::Product::postgres, "id", "", false, false},  // PostgreSQL names are exact
        {db::Product::mysql, "id", "", true, false},      // elsewhere letter case is ignored
        {db::Product::sqlite, "meettitle", "desc", true, true},
        {db::Product::sqlite, "", "", false, false},
        {db::Product::sqlite, "title", "", false, false},
        {db::Product::sqlite, "ID", "descending", false, false},
        {db::Product::sqlite, "ID; DROP TABLE UserRoom", "", false, false},
        {db::Product::sqlite, "ID", "desc; DROP TABLE UserRoom", false, false},
        {db::Product::mysql, "ID`, (SELECT 1)", "", false, false},
    };
    db::TableSchema table(main::UserRoom::descriptor());
    for (const auto& c : cases) {
        auto query =
            sqldb::PageQuery(*db::MakeDialect(c.product), table, {1, 10, c.sortBy, c.sortDir});
        EXPECT_EQ(query.has_value(), c.accepted) << c.sortBy << " " << c.sortDir;
        // A refused sort has no query to look into.
        if (!query) continue;
        ASSERT_EQ(query->orderBy.size(), 1u);
        EXPECT_EQ(query->orderBy[0].descending, c.descending);
        // The order names the schema's column, never the caller's text.
        EXPECT_NE(table.findColumn(query->orderBy[0].column, true), nullptr);
    }
}

// A zero number or an empty text means the caller did not ask for that filter.
TEST(Filters, ZeroValuesAndAllAreNotApplied) {
    sqldb::Filters filters;
    filters.number("MeetInfoID", int32_t{0})
        .number("InsertDate", int64_t{5})
        .text("Status", "")
        .text("Name", "a");
    // An account filter also drops out for "all". OwnerID is given twice, but only the call with
    // "u1" adds a condition. `always` keeps its condition even though false is a zero value.
    filters.account("PanelUserID", "all")
        .account("OwnerID", "")
        .account("OwnerID", "u1")
        .always("IsHidden", false);
    std::vector<std::string> columns;
    for (const auto& c : filters.conditions()) columns.push_back(c.column);
    // Conditions stand in the order of the calls that added them.
    EXPECT_EQ(columns, (std::vector<std::string>{"InsertDate", "Name", "OwnerID", "IsHidden"}));
}

}  // namespace
