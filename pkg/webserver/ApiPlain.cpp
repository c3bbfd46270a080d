/*
 * Turns small JSON requests into plain structs and plain replies back into JSON. Each request
 * decoder lists its struct's members as PlainField entries and hands them to DecodePlain, which
 * parses the text, matches keys to fields, converts values into local slots and writes the struct
 * only at the end. readInto converts one value, with integerOf serving both integer widths.
 * Failures travel up as text in std::expected, and JSON exceptions from parsing are turned into
 * the same form.
 */
#include "pkg/webserver/ApiPlain.hpp"

#include <cctype>
#include <cmath>
#include <limits>
#include <optional>

#include "lib/text/Utf8.hpp"
#include "pkg/webserver/ApiText.hpp"

namespace webserver {

namespace {

using Json = nlohmann::json;

// An integer of the JSON value when it is one within [low, high]: integers as
// written, or a number with a zero fraction (API data passes through floating point).
template <typename T>
std::optional<T> integerOf(const Json& value) {
    constexpr auto low = std::numeric_limits<T>::min();
    constexpr auto high = std::numeric_limits<T>::max();
    // The range test for floating point below takes -low as its upper bound, which only makes
    // sense for a signed type.
    static_assert(std::numeric_limits<T>::is_signed);
    // Tested before is_number_integer, which is also true for unsigned values: one above the
    // int64_t range would come out of get<int64_t> as a wrong, negative number. For int32_t,
    // 3000000000 is over 2147483647 and gives nothing.
    if (value.is_number_unsigned()) {
        const auto v = value.get<uint64_t>();
        if (v > static_cast<uint64_t>(high)) return std::nullopt;
        return static_cast<T>(v);
    }
    if (value.is_number_integer()) {
        const auto v = value.get<int64_t>();
        if (v < low || v > high) return std::nullopt;
        return static_cast<T>(v);
    }
    if (value.is_number_float()) {
        const double v = value.get<double>();
        // Infinity equals its own trunc, so it needs the separate test. 3.0 passes here, 3.5 does
        // not.
        if (!std::isfinite(v) || std::trunc(v) != v) return std::nullopt;
        // For a signed type, -low is 2^(bits-1): exact as a double, and the first value out of
        // range.
        if (v < static_cast<double>(low) || v >= -static_cast<double>(low)) return std::nullopt;
        return static_cast<T>(v);
    }
    return std::nullopt;
}

// Words for error messages. Both callers deal with null before they ask, so the default case is
// reached by the integer kinds.
std::string typeName(const Json& value) {
    switch (value.type()) {
        case Json::value_t::string:
            return "a string";
        case Json::value_t::boolean:
            return "a boolean";
        case Json::value_t::array:
            return "a list";
        case Json::value_t::object:
            return "an object";
        case Json::value_t::number_float:
            return "a number";
        default:
            return "a number";
    }
}

std::expected<void, std::string> readInto(const Json& value, const PlainField& field) {
    // Null succeeds and leaves what the target already holds, so {"id": 5, "ID": null} ends with 5
    // in the field ID.
    if (value.is_null()) return {};
    return std::visit(
        [&](auto* target) -> std::expected<void, std::string> {
            using T = std::remove_pointer_t<decltype(target)>;
            if constexpr (std::is_same_v<T, std::string>) {
                if (!value.is_string())
                    return std::unexpected(std::string(field.name) + ": " + typeName(value) +
                                           " is not a string");
                const auto& text = value.get_ref<const std::string&>();
                if (!text::isValid(text))
                    return std::unexpected(std::string(field.name) + ": text is not UTF-8");
                *target = text;
                return {};
            } else {
                auto number = integerOf<T>(value);
                if (!number)
                    return std::unexpected(std::string(field.name) + ": not an integer in range");
                *target = *number;
                return {};
            }
        },
        field.target);
}

}  // namespace

// Empty text is a parse error, while the JSON text null succeeds and changes nothing. Fields whose
// key is absent keep the value they had before the call.
std::expected<void, std::string> DecodePlain(std::string_view data,
                                             const std::vector<PlainField>& fields) {
    Json value;
    try {
        value = Json::parse(data.begin(), data.end());
    } catch (const Json::exception& e) {
        return std::unexpected(std::string("not JSON: ") + e.what());
    }
    if (value.is_null()) return {};
    if (!value.is_object()) return std::unexpected(typeName(value) + " is not an object");

    // Decode into copies first so that a failure leaves the targets untouched.
    struct Slot {
        // Points into the caller's vector, which outlives the slots.
        const PlainField* field;
        // Holds values of the same types that PlainField::target points to; the two lists must
        // stay in step for the std::get at the end.
        std::variant<int32_t, int64_t, std::string> value;
        bool set = false;
    };
    std::vector<Slot> slots;
    slots.reserve(fields.size());
    for (const auto& field : fields) {
        Slot slot{&field, {}};
        // Besides keeping the old value, this makes the field's own type the active one in the
        // variant. Both later visits rely on that.
        std::visit([&](auto* target) { slot.value = *target; }, field.target);
        slots.push_back(std::move(slot));
    }
    auto fieldFor = [&](const std::string& key, bool exact) -> Slot* {
        for (auto& slot : slots) {
            if (exact ? slot.field->name == key : EqualIgnoringCase(slot.field->name, key))
                return &slot;
        }
        return nullptr;
    };
    // Keys that only match ignoring case first, exact keys last so that they win.
    for (const bool exactPass : {false, true}) {
        // With {"ID": 7, "id": 9} the first pass stores 9 and the second overwrites it with 7.
        // Within a pass the keys come in sorted order, so of several inexact spellings the last in
        // that order wins.
        for (auto it = value.begin(); it != value.end(); ++it) {
            const bool isExact = fieldFor(it.key(), true) != nullptr;
            // Puts each key in exactly one of the two passes.
            if (isExact != exactPass) continue;
            Slot* slot = fieldFor(it.key(), exactPass);
            // Unknown keys are skipped before their value is looked at, so its type cannot fail
            // the decode.
            if (!slot) continue;
            // Aims readInto at the slot's copy instead of the caller's variable. Errors name the
            // field as declared, not as the key was spelled. A bad value under an inexact key
            // fails the decode even when the exact key is fine.
            PlainField local{slot->field->name, {}};
            std::visit([&](auto& held) { local.target = &held; }, slot->value);
            if (auto read = readInto(it.value(), local); !read)
                return std::unexpected(read.error());
            slot->set = true;
        }
    }
    // Reached only when every key has been read, which is what keeps a failed decode from leaving
    // a half-filled struct.
    for (auto& slot : slots) {
        if (!slot.set) continue;
        std::visit(
            [&](auto* target) {
                using T = std::remove_pointer_t<decltype(target)>;
                *target = std::get<T>(slot.value);
            },
            slot.field->target);
    }
    return {};
}

// The ordered_json type keeps the keys in the order written here, so Status comes first in the
// text.
nlohmann::ordered_json ApiBadResponse::ToJson() const {
    return nlohmann::ordered_json{{"Status", Status}, {"Message", Message}};
}

nlohmann::ordered_json deleteMeetResult::ToJson() const {
    return nlohmann::ordered_json{{"Status", Status}, {"Message", Message}};
}

nlohmann::ordered_json getTokenResult::ToJson() const {
    return nlohmann::ordered_json{{"Status", Status}, {"Token", Token}};
}

nlohmann::ordered_json clientBuildVersionResponse::ToJson() const {
    return nlohmann::ordered_json{{"Status", Status}, {"Version", Version}};
}

std::expected<deleteMeetRequest, std::string> DecodeDeleteMeetRequest(std::string_view data) {
    deleteMeetRequest request;
    // The field list points into the local request, which is returned only after a successful
    // decode. An ID beyond the int32_t range is an error, and a missing one stays 0.
    if (auto done = DecodePlain(data, {{"ID", &request.ID}}); !done)
        return std::unexpected(done.error());
    return request;
}

std::expected<getTokenRequest, std::string> DecodeGetTokenRequest(std::string_view data) {
    getTokenRequest request;
    if (auto done = DecodePlain(data, {{"ID", &request.ID}, {"Name", &request.Name}}); !done)
        return std::unexpected(done.error());
    return request;
}

std::expected<clientBuildVersionRequest, std::string> DecodeClientBuildVersionRequest(
    std::string_view data) {
    clientBuildVersionRequest request;
    if (auto done = DecodePlain(data, {{"Version", &request.Version}}); !done)
        return std::unexpected(done.error());
    return request;
}

}  // namespace webserver
