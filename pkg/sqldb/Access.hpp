/*
 * Gives the query files one-call access to the database: each helper gets the handle from GetDb,
 * runs a single operation on it and passes the result or the error on to its caller.
 */
#pragma once
// Helpers shared by the query files: every failure is logged (the error
// alone) and returned.
#include <google/protobuf/message.h>

#include "lib/db/Database.hpp"
#include "pkg/logger/Log.hpp"
#include "pkg/sqldb/Db.hpp"

namespace sqldb {

inline Result<void> insertRecord(google::protobuf::Message& record) {
    auto database = GetDb();
    if (!database) return std::unexpected(database.error());
    auto done = (*database)->insert(record);
    if (!done) LOG(done.error());
    return done;
}

inline Result<void> saveRecord(google::protobuf::Message& record) {
    auto database = GetDb();
    if (!database) return std::unexpected(database.error());
    auto done = (*database)->save(record);
    if (!done) LOG(done.error());
    return done;
}

// T appears in no parameter, so callers name it, as in firstRecord<main::Chat>(where); the same
// holds for the two templates below.
template <typename T>
Result<T> firstRecord(const db::Conditions& where) {
    auto database = GetDb();
    if (!database) return std::unexpected(database.error());
    T record;
    auto done = (*database)->first(record, where);
    if (!done) {
        LOG(done.error());
        // The error is wrapped anew because this function returns a T; the record is dropped with
        // it.
        return std::unexpected(done.error());
    }
    return record;
}

template <typename T>
Result<std::vector<T>> findRecords(const db::Query& query) {
    auto database = GetDb();
    if (!database) return std::unexpected(database.error());
    auto rows = (*database)->find<T>(query);
    if (!rows) LOG(rows.error());
    return rows;
}

// T serves only for its descriptor; no record is built here.
template <typename T>
Result<int64_t> updateRecords(const db::Assignments& assignments, const db::Conditions& where) {
    auto database = GetDb();
    if (!database) return std::unexpected(database.error());
    auto changed = (*database)->update(T::descriptor(), assignments, where);
    if (!changed) LOG(changed.error());
    return changed;
}

}  // namespace sqldb
