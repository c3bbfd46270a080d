#pragma once
// Bound values and the SQL text that carries their placeholders.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace db {

using Value = std::variant<bool, int32_t, int64_t, std::string>;

// Statement text with its bound values in placeholder order. Text only ever
// comes from this layer (keywords, quoted schema identifiers); every value
// goes through bind().
struct Sql {
    std::string text;
    std::vector<Value> params;
    // False when the text's shape follows the data (a list of values of any
    // length): kept for reuse, every length would be a statement of its own.
    bool reusable = true;

    Sql& operator<<(std::string_view part) {
        text += part;
        return *this;
    }
    Sql& bind(Value value) {
        text += ":p";
        text += std::to_string(params.size());
        params.push_back(std::move(value));
        return *this;
    }
};

// WHERE column = value, or column IN (values...) when several values are given.
struct Condition {
    std::string column;
    std::vector<Value> anyOf;
};
using Conditions = std::vector<Condition>;

inline Condition Eq(std::string column, Value value) {
    return {std::move(column), {std::move(value)}};
}
inline Condition In(std::string column, std::vector<Value> values) {
    return {std::move(column), std::move(values)};
}

struct Order {
    std::string column;
    bool descending = false;
};

// LIMIT and OFFSET; no limit means every row from the offset on.
struct Window {
    std::optional<int64_t> limit;
    int64_t offset = 0;
};

struct Query {
    Conditions where;
    std::vector<Order> orderBy;
    Window window;
};

using Assignments = std::vector<std::pair<std::string, Value>>;

}  // namespace db
