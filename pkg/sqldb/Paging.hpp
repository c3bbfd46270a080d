#pragma once
// Paged lists of the administration API: sort check against the listed
// table's columns, page arithmetic in 32-bit integers, and filters that skip
// zero values.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/db/Database.hpp"

namespace sqldb {

template <typename T>
struct ListResult {
    std::vector<T> rows;
    int32_t total = 0;
};

struct PageRequest {
    int32_t page = 0;
    int32_t size = 0;
    std::string sortBy;
    std::string sortDir;
    // Seats: a sortBy of exactly "title" means the column MeetTitle.
    bool titleMeansMeetTitle = false;
};

// Order and window of one page. sortBy must name a column of the table (exact
// on PostgreSQL, letter case ignored elsewhere); sortDir must be empty, "asc"
// or "desc" in any letter case. A size or page of 0 counts as 1; the offset
// (page - 1) * size wraps like 32-bit arithmetic; a negative size has no limit;
// an offset of 0 or less skips nothing.
db::Result<db::Query> PageQuery(const db::Dialect& dialect, const db::TableSchema& table,
                                const PageRequest& request);

// Conditions built under the zero-value rule: a filter whose value is 0 or
// empty is left out; account filters also ignore "all".
class Filters {
  public:
    Filters& number(const std::string& column, int32_t value);
    Filters& number(const std::string& column, int64_t value);
    Filters& text(const std::string& column, const std::string& value);
    Filters& account(const std::string& column, const std::string& value);
    // Applied whatever the value.
    Filters& always(const std::string& column, db::Value value);

    const db::Conditions& conditions() const { return conditions_; }

  private:
    db::Conditions conditions_;
};

// The page and the total of a second count, both under the same filters
// (countWhere differs only for seats, whose hidden rows are counted).
template <typename T>
db::Result<ListResult<T>> PagedList(const PageRequest& request, const db::Conditions& where,
                                    const db::Conditions& countWhere);

}  // namespace sqldb
