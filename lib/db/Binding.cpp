/*
 * Gives SOCI statements fixed memory to read parameters from and to write result columns into.
 * bind() stores each value in the container for its storage type and registers that place with the
 * statement; assign() later overwrites the same places for another execution. RowBuffer plays the
 * same part for one result row. StorageSignature() has to agree with StorageOf, because it tells
 * which statements can exchange values through assign().
 */
#include "lib/db/Binding.hpp"

#include <type_traits>
#include <variant>

namespace db {

namespace {

// The storage a value binds to: booleans travel as integers.
template <typename V>
using StorageOf =
    std::conditional_t<std::is_same_v<V, std::string>, std::string,
                       std::conditional_t<std::is_same_v<V, int64_t>, long long, int>>;

template <typename V>
StorageOf<V> stored(const V& v) {
    if constexpr (std::is_same_v<V, bool>)
        return v ? 1 : 0;
    else
        return v;
}

char letterOf(ColumnKind kind) {
    switch (kind) {
        case ColumnKind::int64:
            return 'l';
        case ColumnKind::string:
            return 's';
        case ColumnKind::boolean:
        case ColumnKind::int32:
            break;
    }
    return 'i';
}

}  // namespace

void BoundValues::bind(soci::statement& st, const std::vector<Value>& values) {
    for (const Value& value : values) {
        std::visit(
            [&](const auto& v) {
                using V = std::decay_t<decltype(v)>;
                using S = StorageOf<V>;
                // Adding to the end of a deque leaves references to earlier elements valid, so the
                // places SOCI already holds survive further values; a vector could move them.
                S* place;
                if constexpr (std::is_same_v<S, int>)
                    place = &ints_.emplace_back(stored(v));
                else if constexpr (std::is_same_v<S, long long>)
                    place = &longs_.emplace_back(stored(v));
                else
                    place = &strings_.emplace_back(v);
                places_.push_back(place);
                st.exchange(soci::use(*place));
            },
            value);
    }
}

void BoundValues::assign(const std::vector<Value>& values) {
    for (size_t i = 0; i < values.size() && i < places_.size(); ++i) {
        // The cast needs S to be the type bound at this index; another storage kind would write
        // through a pointer of the wrong type.
        std::visit(
            [&](const auto& v) {
                using S = StorageOf<std::decay_t<decltype(v)>>;
                *static_cast<S*>(places_[i]) = stored(v);
            },
            values[i]);
    }
}

// Each container gets one slot per column, used or not, so column i has index i in all of them and
// nothing reallocates after SOCI has the addresses.
RowBuffer::RowBuffer(std::vector<ColumnKind> kinds)
    : kinds_(std::move(kinds)),
      ints_(kinds_.size()),
      longs_(kinds_.size()),
      strings_(kinds_.size()),
      indicators_(kinds_.size(), soci::i_ok) {}

void RowBuffer::bind(soci::statement& st) {
    for (size_t i = 0; i < kinds_.size(); ++i) {
        switch (kinds_[i]) {
            case ColumnKind::boolean:
            case ColumnKind::int32:
                st.exchange(soci::into(ints_[i], indicators_[i]));
                break;
            case ColumnKind::int64:
                st.exchange(soci::into(longs_[i], indicators_[i]));
                break;
            case ColumnKind::string:
                st.exchange(soci::into(strings_[i], indicators_[i]));
                break;
        }
    }
}

const std::string& RowBuffer::stringAt(size_t i) const {
    // The function returns a reference, so a null column needs an empty string that outlives the
    // call.
    static const std::string empty;
    return isNull(i) ? empty : strings_[i];
}

std::string StorageSignature(const std::vector<Value>& values, const std::vector<ColumnKind>* row) {
    std::string signature;
    signature.reserve(values.size() + (row ? row->size() + 1 : 0));
    for (const Value& value : values) {
        std::visit(
            [&](const auto& v) {
                using S = StorageOf<std::decay_t<decltype(v)>>;
                signature += std::is_same_v<S, int>         ? 'i'
                             : std::is_same_v<S, long long> ? 'l'
                                                            : 's';
            },
            value);
    }
    if (row) {
        // The bar separates parameters from columns: an int and a string parameter with one int64
        // column give "is|l".
        signature += '|';
        for (ColumnKind kind : *row) signature += letterOf(kind);
    }
    return signature;
}

}  // namespace db
