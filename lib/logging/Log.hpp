#pragma once
// The one standard log of the process. LOG joins its values with single spaces;
// LOGF formats with fmt. Both record the source file and line of the statement.
// Until the process chooses its outputs (Outputs.hpp), lines go to standard
// error with date and time only.
#include <concepts>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

namespace logging {

enum class Level { debug, info, warn, error };

void write(const char* file, int line, Level level, std::string_view message);

namespace detail {

template <typename T>
concept HasLogText = requires(const T& v) {
    { toLogText(v) } -> std::convertible_to<std::string>;
};

template <typename T>
void appendValue(std::string& out, const T& value);

template <typename T>
void appendRange(std::string& out, const T& range) {
    out += '[';
    bool first = true;
    for (const auto& item : range) {
        if (!first) out += ' ';
        first = false;
        appendValue(out, item);
    }
    out += ']';
}

template <typename T>
void appendValue(std::string& out, const T& value) {
    using V = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<V, bool>) {
        out += value ? "true" : "false";
    } else if constexpr (std::is_same_v<V, char>) {
        out += value;
    } else if constexpr (std::is_convertible_v<const V&, std::string_view>) {
        out += std::string_view(value);
    } else if constexpr (HasLogText<V>) {
        out += toLogText(value);
    } else if constexpr (std::is_base_of_v<std::exception, V>) {
        out += value.what();
    } else if constexpr (std::is_same_v<V, std::error_code>) {
        out += value.message();
    } else if constexpr (std::is_arithmetic_v<V> || std::is_enum_v<V>) {
        if constexpr (std::is_enum_v<V>)
            fmt::format_to(std::back_inserter(out), "{}",
                           static_cast<std::underlying_type_t<V>>(value));
        else
            fmt::format_to(std::back_inserter(out), "{}", value);
    } else if constexpr (requires {
                             value.begin();
                             value.end();
                         }) {
        appendRange(out, value);
    } else if constexpr (requires {
                             value.has_value();
                             *value;
                         }) {
        if (value.has_value())
            appendValue(out, *value);
        else
            out += "<nil>";
    } else {
        fmt::format_to(std::back_inserter(out), "{}", value);
    }
}

}  // namespace detail

// Joins values the way every log statement does: single spaces between them.
template <typename... Args>
std::string join(const Args&... args) {
    std::string out;
    bool first = true;
    ((first ? void() : void(out += ' '), first = false, detail::appendValue(out, args)), ...);
    return out;
}

// Writes what the buffers hold now.
void Flush();

}  // namespace logging

#define LOG(...) \
    ::logging::write(__FILE__, __LINE__, ::logging::Level::info, ::logging::join(__VA_ARGS__))
#define LOG_WARN(...) \
    ::logging::write(__FILE__, __LINE__, ::logging::Level::warn, ::logging::join(__VA_ARGS__))
#define LOG_ERROR(...) \
    ::logging::write(__FILE__, __LINE__, ::logging::Level::error, ::logging::join(__VA_ARGS__))
#define LOGF(formatText, ...)                                    \
    ::logging::write(__FILE__, __LINE__, ::logging::Level::info, \
                     ::fmt::format(formatText __VA_OPT__(, ) __VA_ARGS__))
