#pragma once
// Storage that SOCI statements bind to: the parameters of a statement and the
// columns of one result row. SOCI keeps references to this storage, so it
// lives as long as the statement and keeps its addresses; a statement kept
// for reuse gets new parameter values written into the same places.
#include <soci/soci.h>

#include <deque>
#include <string>
#include <vector>

#include "lib/db/Schema.hpp"
#include "lib/db/Value.hpp"

namespace db {

class BoundValues {
  public:
    // Binds one place per value, in order.
    void bind(soci::statement& st, const std::vector<Value>& values);
    // Writes new values into the places bound before; the values must have the
    // storage kinds of the first ones (see StorageSignature).
    void assign(const std::vector<Value>& values);

  private:
    std::deque<int> ints_;
    std::deque<long long> longs_;
    std::deque<std::string> strings_;
    std::vector<void*> places_;
};

class RowBuffer {
  public:
    explicit RowBuffer(std::vector<ColumnKind> kinds);

    void bind(soci::statement& st);

    bool isNull(size_t i) const { return indicators_[i] == soci::i_null; }
    int intAt(size_t i) const { return isNull(i) ? 0 : ints_[i]; }
    long long longAt(size_t i) const { return isNull(i) ? 0 : longs_[i]; }
    const std::string& stringAt(size_t i) const;

  private:
    std::vector<ColumnKind> kinds_;
    std::vector<int> ints_;
    std::vector<long long> longs_;
    std::vector<std::string> strings_;
    std::vector<soci::indicator> indicators_;
};

// One letter per bound value and per result column naming the storage it
// binds to ('i' int, 'l' long long, 's' string): two statements of the same
// text and signature can share one prepared statement.
std::string StorageSignature(const std::vector<Value>& values, const std::vector<ColumnKind>* row);

}  // namespace db
