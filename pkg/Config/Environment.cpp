/*
 * Lays environment variables over settings already held in a ConfigModel. overrideWithEnvVars
 * takes the field table that describe makes from the record, processStruct walks it and looks up
 * each field's variable, and setFieldValue parses the text by the pointer type in the field's
 * target and writes through that pointer. A text that does not parse is logged and leaves the
 * field as it was, and the walk goes on.
 */
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "pkg/Config/Config.hpp"
#include "pkg/logger/Log.hpp"
#include "pkg/utils/Secret.hpp"

namespace Config {

namespace {

// A text of nothing but whitespace gives an empty view.
std::string_view trim(std::string_view s) {
    const char* ws = " \t\n\r\v\f";
    auto begin = s.find_first_not_of(ws);
    if (begin == std::string_view::npos) return {};
    auto end = s.find_last_not_of(ws);
    return s.substr(begin, end - begin + 1);
}

// Only these exact spellings count, with no trimming: "yes" and "tRUE" are errors.
std::expected<bool, std::string> parseBool(std::string_view text) {
    for (auto t : {"1", "t", "T", "TRUE", "true", "True"})
        if (text == t) return true;
    for (auto f : {"0", "f", "F", "FALSE", "false", "False"})
        if (text == f) return false;
    return std::unexpected(fmt::format("strconv.ParseBool: parsing \"{}\": invalid syntax", text));
}

template <typename T>
std::expected<T, std::string> parseNumber(std::string_view text, std::string_view kind) {
    T value{};
    std::string_view original = text;
    if constexpr (std::is_integral_v<T>) {
        // from_chars accepts no leading plus, so one is dropped from whole numbers. A lone "+" is
        // left in place and fails as invalid syntax; `original` keeps the text as given for the
        // message.
        if (text.size() > 1 && text[0] == '+') text.remove_prefix(1);
    }
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Comes first because the next test takes every other error code for a syntax error.
    if (ec == std::errc::result_out_of_range)
        return std::unexpected(
            fmt::format("strconv.{}: parsing \"{}\": value out of range", kind, original));
    // from_chars stops at the first character it cannot use and still reports success, so "12abc"
    // is caught only by comparing ptr with the end.
    if (ec != std::errc() || ptr != text.data() + text.size() || text.empty())
        return std::unexpected(
            fmt::format("strconv.{}: parsing \"{}\": invalid syntax", kind, original));
    return value;
}

std::string shown(const FieldSpec& field, std::string_view text) {
    return field.secret ? utils::MaskSecret(text) : std::string(text);
}

}  // namespace

std::expected<void, std::string> setFieldValue(FieldSpec& field, std::string_view text) {
    LOG("env.............. : ", valueText(field), shown(field, text));
    // Carries a parse failure out of the visitor, whose branches return nothing; it stays empty on
    // success.
    std::string error;
    std::visit(
        [&](auto& target) {
            using T = std::decay_t<decltype(target)>;
            // if constexpr compiles just the branch that fits the pointer type; the assignments in
            // the others would not compile for it.
            if constexpr (std::is_same_v<T, bool*>) {
                if (auto v = parseBool(text))
                    *target = *v;
                else
                    error = v.error();
            } else if constexpr (std::is_same_v<T, int32_t*> || std::is_same_v<T, int64_t*>) {
                // Parsed as 64 bits, stored in the field's width (the low bits survive).
                if (auto v = parseNumber<int64_t>(text, "ParseInt"))
                    *target = static_cast<std::remove_pointer_t<T>>(*v);
                else
                    error = v.error();
            } else if constexpr (std::is_same_v<T, uint64_t*>) {
                // A minus sign is a syntax error here, since from_chars takes none for unsigned
                // types.
                if (auto v = parseNumber<uint64_t>(text, "ParseUint"))
                    *target = *v;
                else
                    error = v.error();
            } else if constexpr (std::is_same_v<T, double*>) {
                if (auto v = parseNumber<double>(text, "ParseFloat"))
                    *target = *v;
                else
                    error = v.error();
            } else if constexpr (std::is_same_v<T, std::vector<std::string>*>) {
                // The variable replaces the list from the file and does not add to it.
                target->clear();
                size_t start = 0;
                while (true) {
                    size_t comma = text.find(',', start);
                    // Empty pieces are kept: "a, b," gives "a", "b" and "". For the last piece
                    // comma is npos, and substr cuts the oversized length at the end of the text.
                    target->emplace_back(trim(text.substr(start, comma - start)));
                    if (comma == std::string_view::npos) break;
                    start = comma + 1;
                }
            } else if constexpr (std::is_same_v<T, std::string*>) {
                *target = std::string(text);
            }
            // Sections are walked by processStruct and never set from one variable.
        },
        field.target);
    if (!error.empty()) return std::unexpected(error);
    return {};
}

void processStruct(std::vector<FieldSpec>& fields, std::string_view prefix) {
    for (auto& field : fields) {
        if (auto* section = std::get_if<std::vector<FieldSpec>>(&field.target)) {
            // A section without a variable name is entered; one that has a name is passed over
            // with all its fields.
            if (field.envVar.empty()) processStruct(*section, prefix);
            continue;
        }
        if (field.envVar.empty()) continue;
        // The temporary string supplies the terminated name getenv needs and lives until the call
        // returns.
        const char* raw = std::getenv(std::string(field.envVar).c_str());
        if (!raw || !*raw) continue;  // a setting cannot be emptied from the environment
        std::string_view text = raw;
        if (auto set = setFieldValue(field, text); !set) {
            LOGF("Error setting field {} with env var {}: {}", field.name, field.envVar,
                 set.error());
            // One bad variable does not keep the later fields from being set.
            continue;
        }
        LOGF("Override {} with environment variable {} = {}", field.name, field.envVar,
             shown(field, text));
    }
}

std::expected<void, std::string> overrideWithEnvVars(ConfigModel& config) {
    auto fields = describe(config);
    processStruct(fields, "");
    // Failures of single fields end in the log, so the caller gets success even when some were
    // refused.
    return {};
}

}  // namespace Config
