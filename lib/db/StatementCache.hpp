#pragma once
// Prepared statements kept by one pooled session, keyed by their text and the
// storage they bind to, so that a statement run again is neither parsed nor
// planned again. Only the thread that leased the session touches its cache.
// Entries refer to the session's connection: the cache is emptied before the
// connection is reopened.
#include <soci/soci.h>

#include <memory>
#include <string>
#include <unordered_map>

#include "lib/db/Binding.hpp"

namespace db {

class StatementCache {
  public:
    struct Entry {
        explicit Entry(soci::session& session) : statement(session) {}
        soci::statement statement;
        BoundValues params;
        std::unique_ptr<RowBuffer> row;
    };

    // At most this many statements per session; texts built with lists of
    // varying length must not grow the cache without end.
    static constexpr size_t kCapacity = 200;

    Entry* find(const std::string& key);
    Entry& add(const std::string& key, std::unique_ptr<Entry> entry);
    void drop(const std::string& key);
    void clear();
    size_t size() const { return entries_.size(); }

  private:
    std::unordered_map<std::string, std::unique_ptr<Entry>> entries_;
};

}  // namespace db
