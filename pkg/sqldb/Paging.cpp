/*
 * Turns an API page request into an ordered, limited query and runs it for a record type.
 * PagedList asks PageQuery for the order and window, adds the filter conditions, then lets
 * findCounted fill the rows and return the total. Filters builds such conditions as a chain of
 * calls that append to one list. A bad sort column or direction is refused before a query is run.
 */
#include "pkg/sqldb/Paging.hpp"

#include <algorithm>
#include <cctype>

#include "dto/model.pb.h"
#include "dto/recorder.pb.h"
#include "pkg/logger/Log.hpp"
#include "pkg/sqldb/Db.hpp"

namespace sqldb {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    // tolower is undefined for most negative values, so each char is taken as unsigned char.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    return out;
}

// Two's-complement arithmetic of 32-bit integers, as the page numbers of the
// API have always been computed (an overflowing product wraps instead of
// being undefined).
int32_t wrap(int64_t value) {
    // The unsigned steps keep the low 32 bits: 2147483648 becomes -2147483648 and 4294967296
    // becomes 0.
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value)));
}

}  // namespace

db::Result<db::Query> PageQuery(const db::Dialect& dialect, const db::TableSchema& table,
                                const PageRequest& request) {
    const db::Column* column = table.findColumn(request.sortBy, dialect.identifiersCaseSensitive());
    if (!column)
        return std::unexpected(db::Error::Invalid("invalid sort column \"" + request.sortBy +
                                                  "\" for " + table.name()));
    const std::string direction = lower(request.sortDir);
    if (direction != "" && direction != "asc" && direction != "desc")
        return std::unexpected(
            db::Error::Invalid("invalid sort direction \"" + request.sortDir + "\""));

    const int32_t size = request.size == 0 ? 1 : request.size;
    const int32_t page = request.page == 0 ? 1 : request.page;
    // Page 3 with size 20 gives offset 40. Page 65537 with size 65536 gives 4294967296, which
    // wraps to 0, so the first rows are returned. The subtraction is done in 64 bits and wrapped
    // as well, since the lowest int32_t minus 1 would overflow.
    const int32_t offset = wrap(static_cast<int64_t>(wrap(static_cast<int64_t>(page) - 1)) * size);

    db::Query query;
    // The schema's own spelling goes into the query, not the request's text, so the sort column is
    // one the table really has.
    query.orderBy.push_back({column->name, direction == "desc"});
    if (size >= 0) query.window.limit = size;
    query.window.offset = offset > 0 ? offset : 0;
    return query;
}

Filters& Filters::number(const std::string& column, int32_t value) {
    // A MeetId of 0 adds nothing, so the query covers all meetings; use always where 0 itself must
    // match.
    if (value != 0) conditions_.push_back(db::Eq(column, value));
    return *this;
}

Filters& Filters::number(const std::string& column, int64_t value) {
    if (value != 0) conditions_.push_back(db::Eq(column, value));
    return *this;
}

Filters& Filters::text(const std::string& column, const std::string& value) {
    if (!value.empty()) conditions_.push_back(db::Eq(column, value));
    return *this;
}

Filters& Filters::account(const std::string& column, const std::string& value) {
    // The comparison is exact: "All" is treated as an account value.
    if (!value.empty() && value != "all") conditions_.push_back(db::Eq(column, value));
    return *this;
}

Filters& Filters::always(const std::string& column, db::Value value) {
    conditions_.push_back(db::Eq(column, std::move(value)));
    return *this;
}

template <typename T>
db::Result<ListResult<T>> PagedList(const PageRequest& request, const db::Conditions& where,
                                    const db::Conditions& countWhere) {
    LOG("sort : ", request.sortBy, request.sortDir);
    PageRequest effective = request;
    if (request.titleMeansMeetTitle && request.sortBy == "title") effective.sortBy = "MeetTitle";
    auto database = GetDb();
    if (!database) return std::unexpected(database.error());
    const db::TableSchema* table = (*database)->table(T::descriptor());
    auto query = PageQuery((*database)->dialect(), *table, effective);
    if (!query) {
        LOG(query.error());
        return std::unexpected(query.error());
    }
    // PageQuery sets only order and window, so the conditions are filled in here; the count uses
    // countWhere, which may match more rows than the page query.
    query->where = where;
    ListResult<T> list;
    auto total = (*database)->findCounted(*query, countWhere, list.rows);
    if (!total) {
        LOG(total.error());
        return std::unexpected(total.error());
    }
    list.total = static_cast<int32_t>(*total);
    return list;
}

// The template's body is in this file, so a record type listed from another file needs an
// instantiation here or the program fails to link.
template db::Result<ListResult<main::MeetInfo>> PagedList(const PageRequest&, const db::Conditions&,
                                                          const db::Conditions&);
template db::Result<ListResult<main::UserRoom>> PagedList(const PageRequest&, const db::Conditions&,
                                                          const db::Conditions&);
template db::Result<ListResult<main::Chat>> PagedList(const PageRequest&, const db::Conditions&,
                                                      const db::Conditions&);
template db::Result<ListResult<main::PanelUser>> PagedList(const PageRequest&,
                                                           const db::Conditions&,
                                                           const db::Conditions&);
template db::Result<ListResult<main::Connection>> PagedList(const PageRequest&,
                                                            const db::Conditions&,
                                                            const db::Conditions&);
template db::Result<ListResult<main::RecordDbItem>> PagedList(const PageRequest&,
                                                              const db::Conditions&,
                                                              const db::Conditions&);

}  // namespace sqldb
