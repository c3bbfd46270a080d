/*
 * Converts protobuf messages to JSON and back by walking their descriptors through reflection, so
 * no record type needs code of its own. Writing starts in WriteMessage, which hands values to
 * WriteValue and comes back to itself for nested records; reading mirrors this with ReadMessage,
 * ReadField and ReadValue. Errors travel up as Failure values whose path grows at the levels they
 * pass, and the entry points turn them, and exceptions, into a CodecError. Reading fills a fresh
 * message that is swapped into the caller's only after everything succeeded.
 */
#include "dto/ApiJson.hpp"

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "lib/text/Utf8.hpp"

namespace dto {

namespace {

namespace pb = google::protobuf;
using Field = pb::FieldDescriptor;
using OrderedJson = nlohmann::ordered_json;

// Records can nest themselves (a seat holds its meeting, which lists seats), so a
// hostile request could nest without end; protobuf's own decoders stop at 100 too.
constexpr int kMaxDepth = 100;

// A failure and where it happened, e.g. path "Data[2].ID".
struct Failure {
    // Stays empty while the failure concerns the value at hand; the callers add the steps leading
    // to it.
    std::string path;
    std::string reason;
};

// Puts one outer step in front of the path while a failure travels up. For an empty path, the
// steps "ID", "[2]" and "Data" give "ID", then "[2].ID", then "Data[2].ID": a path that starts
// with an index is joined without a dot.
Failure Within(Failure failure, const std::string& segment) {
    if (failure.path.empty()) {
        failure.path = segment;
    } else if (failure.path.front() == '[') {
        failure.path = segment + failure.path;
    } else {
        failure.path = segment + "." + failure.path;
    }
    return failure;
}

// Builds texts such as "cannot read <type>.Data[2].ID: <reason>". With an empty path the reason
// follows the type name directly, which is the case when the top-level value itself is wrong.
CodecError ToError(const pb::Message& message, const Failure& failure, std::string_view verb) {
    std::string text = std::string(verb) + " " + message.GetTypeName();
    if (!failure.path.empty()) text += "." + failure.path;
    return CodecError{text + ": " + failure.reason};
}

// ---- base64 (standard alphabet, padded) -----------------------------------

constexpr std::string_view kBase64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Turns 3 bytes into 4 characters of 6 bits each; a remainder of 1 or 2 bytes still gives 4
// characters, filled up with '='. Empty input gives empty text.
std::string Base64Encode(std::string_view bytes) {
    std::string out;
    // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Written as i + 2 < size rather than i < size - 2, because the unsigned subtraction would
    // wrap around for inputs shorter than 2 bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        // The step through uint8_t matters where char is signed: a byte such as 0xFF would
        // otherwise widen to a negative number and set the bits of its neighbours.
        const std::uint32_t n = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                                (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) |
                                std::uint8_t(bytes[i + 2]);
        out += kBase64[(n >> 18) & 63];
        out += kBase64[(n >> 12) & 63];
        out += kBase64[(n >> 6) & 63];
        out += kBase64[n & 63];
    }
    // One or two bytes are left. The single byte "M" (0x4D) gives n = 0x4D0000, whose first two
    // sextets are 19 and 16, so the result is "TQ==".
    if (i < bytes.size()) {
        std::uint32_t n = std::uint32_t(std::uint8_t(bytes[i])) << 16;
        if (i + 1 < bytes.size()) n |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
        out += kBase64[(n >> 18) & 63];
        out += kBase64[(n >> 12) & 63];
        out += i + 1 < bytes.size() ? kBase64[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Reverses Base64Encode and refuses line breaks, blanks and missing padding. Empty text decodes to
// empty bytes.
std::expected<std::string, std::string> Base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::unexpected("base64 text must come in groups of 4");
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        std::uint32_t n = 0;
        int padding = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const char c = text[i + k];
            std::uint32_t sextet = 0;
            // '=' counts as padding only in the last two places of the last group. Anywhere else
            // it goes through the alphabet lookup, which does not contain it, and is refused.
            if (c == '=' && i + 4 == text.size() && k >= 2) {
                ++padding;
            } else {
                const auto at = kBase64.find(c);
                // Once padding has begun, no ordinary character may follow, so "TQ=A" is refused.
                if (at == std::string_view::npos || padding > 0) {
                    return std::unexpected("not base64 text");
                }
                sextet = static_cast<std::uint32_t>(at);
            }
            // A padding character adds a zero sextet, so n holds a full 24 bits in any case and
            // the byte positions below stay the same.
            n = (n << 6) | sextet;
        }
        // Each '=' takes away one output byte: "TQ==" has padding 2 and gives only the byte 0x4D,
        // "M".
        out += static_cast<char>((n >> 16) & 0xFF);
        if (padding < 2) out += static_cast<char>((n >> 8) & 0xFF);
        if (padding < 1) out += static_cast<char>(n & 0xFF);
    }
    return out;
}

// ---- writer ---------------------------------------------------------------

std::expected<OrderedJson, Failure> WriteMessage(const pb::Message& message);

// Strict, here and in the reader: protobuf string fields hold only well-formed UTF-8.
std::expected<OrderedJson, Failure> WriteText(const Field* field, const std::string& text) {
    // Bytes fields may hold any byte sequence, so they go out as base64 and must skip the UTF-8
    // check that text has to pass.
    if (field->type() == Field::TYPE_BYTES) return OrderedJson(Base64Encode(text));
    if (!text::isValid(text)) return std::unexpected(Failure{"", "text is not valid UTF-8"});
    return OrderedJson(text);
}

// Takes float and double fields alike; single tells that the value came from a float. Non-finite
// values are refused here because the JSON library would otherwise print them as null, and the
// reader would take that for an absent value.
std::expected<OrderedJson, Failure> WriteFloating(double value, bool single) {
    if (!std::isfinite(value)) {
        return std::unexpected(Failure{"", "NaN and infinity have no JSON form"});
    }
    if (single) {
        // The shortest text that reads back as the same float, so 0.1f is written 0.1.
        char buffer[32];
        // to_chars writes no terminating zero, so the text ends at end.ptr and must be parsed with
        // that limit.
        const auto end = std::to_chars(buffer, buffer + sizeof buffer, static_cast<float>(value));
        double widened = value;
        // Parsing the text as a double yields the double nearest to 0.1. A plain widening of 0.1f
        // would be printed as 0.10000000149011612.
        std::from_chars(buffer, end.ptr, widened);
        return OrderedJson(widened);
    }
    return OrderedJson(value);
}

// One value of a field: its singular value when index < 0, else element index.
std::expected<OrderedJson, Failure> WriteValue(const pb::Message& message, const Field* field,
                                               int index) {
    const pb::Reflection* r = message.GetReflection();
    // Reflection has separate getters for singular and repeated fields and aborts the process when
    // the wrong one is called, so index must be negative exactly for singular fields.
    const bool one = index < 0;
    switch (field->cpp_type()) {
        case Field::CPPTYPE_INT32:
            return OrderedJson(one ? r->GetInt32(message, field)
                                   : r->GetRepeatedInt32(message, field, index));
        case Field::CPPTYPE_INT64:
            return OrderedJson(one ? r->GetInt64(message, field)
                                   : r->GetRepeatedInt64(message, field, index));
        case Field::CPPTYPE_UINT32:
            return OrderedJson(one ? r->GetUInt32(message, field)
                                   : r->GetRepeatedUInt32(message, field, index));
        case Field::CPPTYPE_UINT64:
            return OrderedJson(one ? r->GetUInt64(message, field)
                                   : r->GetRepeatedUInt64(message, field, index));
        case Field::CPPTYPE_DOUBLE:
            return WriteFloating(
                one ? r->GetDouble(message, field) : r->GetRepeatedDouble(message, field, index),
                false);
        case Field::CPPTYPE_FLOAT:
            return WriteFloating(
                one ? r->GetFloat(message, field) : r->GetRepeatedFloat(message, field, index),
                true);
        case Field::CPPTYPE_BOOL:
            return OrderedJson(one ? r->GetBool(message, field)
                                   : r->GetRepeatedBool(message, field, index));
        case Field::CPPTYPE_ENUM:
            // Enumerations are written as numbers, so a value that the descriptor has no name for
            // can still be written.
            return OrderedJson(one ? r->GetEnumValue(message, field)
                                   : r->GetRepeatedEnumValue(message, field, index));
        case Field::CPPTYPE_STRING: {
            // The getter returns a reference either to the message's own string or to scratch, so
            // scratch must live as long as text is used.
            std::string scratch;
            const std::string& text =
                one ? r->GetStringReference(message, field, &scratch)
                    : r->GetRepeatedStringReference(message, field, index, &scratch);
            return WriteText(field, text);
        }
        case Field::CPPTYPE_MESSAGE:
            return WriteMessage(one ? r->GetMessage(message, field)
                                    : r->GetRepeatedMessage(message, field, index));
    }
    return std::unexpected(Failure{"", "field of an unknown kind"});
}

// Decides whether WriteMessage leaves a singular field out. Scalars are judged by value, not by
// presence, so an optional number explicitly set to 0 is left out too. NaN does not equal 0 and
// therefore still reaches WriteFloating, which reports it. Must not be called for lists or maps,
// whose values need other getters.
bool IsZero(const pb::Message& message, const Field* field) {
    const pb::Reflection* r = message.GetReflection();
    switch (field->cpp_type()) {
        case Field::CPPTYPE_INT32:
            return r->GetInt32(message, field) == 0;
        case Field::CPPTYPE_INT64:
            return r->GetInt64(message, field) == 0;
        case Field::CPPTYPE_UINT32:
            return r->GetUInt32(message, field) == 0;
        case Field::CPPTYPE_UINT64:
            return r->GetUInt64(message, field) == 0;
        case Field::CPPTYPE_DOUBLE:
            return r->GetDouble(message, field) == 0;
        case Field::CPPTYPE_FLOAT:
            return r->GetFloat(message, field) == 0;
        case Field::CPPTYPE_BOOL:
            return !r->GetBool(message, field);
        case Field::CPPTYPE_ENUM:
            return r->GetEnumValue(message, field) == 0;
        case Field::CPPTYPE_STRING: {
            std::string scratch;
            return r->GetStringReference(message, field, &scratch).empty();
        }
        case Field::CPPTYPE_MESSAGE:
            // Nested records are judged by presence: one that is set but has only zero fields is
            // still written, as an empty object.
            return !r->HasField(message, field);
    }
    return true;
}

// JSON object keys are text, so integer and boolean keys are spelled out here; ReadMapKey parses
// the same spellings back.
std::expected<std::string, Failure> MapKeyText(const pb::Message& entry, const Field* key) {
    const pb::Reflection* r = entry.GetReflection();
    switch (key->cpp_type()) {
        case Field::CPPTYPE_INT32:
            return std::to_string(r->GetInt32(entry, key));
        case Field::CPPTYPE_INT64:
            return std::to_string(r->GetInt64(entry, key));
        case Field::CPPTYPE_UINT32:
            return std::to_string(r->GetUInt32(entry, key));
        case Field::CPPTYPE_UINT64:
            return std::to_string(r->GetUInt64(entry, key));
        case Field::CPPTYPE_BOOL:
            return std::string(r->GetBool(entry, key) ? "true" : "false");
        case Field::CPPTYPE_STRING: {
            std::string text = r->GetString(entry, key);
            if (!text::isValid(text)) {
                return std::unexpected(Failure{"", "map key is not valid UTF-8"});
            }
            return text;
        }
        // Protobuf allows only integers, booleans and strings as map keys, so a valid schema does
        // not lead here.
        default:
            return std::unexpected(Failure{"", "map key of an unsupported kind"});
    }
}

// Reflection shows a map as a repeated field of entry messages, each with a key and a value field,
// in no guaranteed order. The entries are therefore collected with their key texts, sorted, and
// only then written.
std::expected<OrderedJson, Failure> WriteMap(const pb::Message& message, const Field* field) {
    const pb::Reflection* r = message.GetReflection();
    const Field* keyField = field->message_type()->map_key();
    const Field* valueField = field->message_type()->map_value();
    const int size = r->FieldSize(message, field);

    struct Entry {
        std::string key;
        // Borrowed from the message being written, which must not change while the entries are in
        // use.
        const pb::Message* entry;
    };
    std::vector<Entry> entries;
    entries.reserve(size);
    for (int i = 0; i < size; ++i) {
        const pb::Message& entry = r->GetRepeatedMessage(message, field, i);
        auto key = MapKeyText(entry, keyField);
        if (!key) return std::unexpected(key.error());
        entries.push_back({std::move(*key), &entry});
    }
    // Sorted keys keep replies stable; integer keys sort by number.
    const bool numeric = keyField->cpp_type() != Field::CPPTYPE_STRING &&
                         keyField->cpp_type() != Field::CPPTYPE_BOOL;
    // Orders integer keys by their decimal text without parsing them. Of two non-negative numbers
    // the shorter is smaller, so "9" comes before "10"; for two negative ones every comparison is
    // reversed, so "-10" comes before "-9". Keys of equal length compare digit by digit.
    std::sort(entries.begin(), entries.end(), [numeric](const Entry& a, const Entry& b) {
        // Needed for a valid ordering: for two equal negative keys the reversed comparison below
        // would answer true both ways, which std::sort does not allow.
        if (a.key == b.key) return false;
        if (numeric) {
            // front() is valid because std::to_string never gives an empty text; string keys,
            // which may be empty, do not enter this branch.
            const bool aNegative = a.key.front() == '-';
            const bool bNegative = b.key.front() == '-';
            if (aNegative != bNegative) return aNegative;
            if (a.key.size() != b.key.size()) return aNegative != (a.key.size() < b.key.size());
            return aNegative != (a.key < b.key);
        }
        return a.key < b.key;
    });

    // An ordered_json object keeps insertion order, so the sorting above carries over into the
    // text.
    OrderedJson object = OrderedJson::object();
    for (const Entry& e : entries) {
        // The value is a singular field of its entry, hence index -1. There is no IsZero test
        // here, so a key whose value is zero is still written.
        auto value = WriteValue(*e.entry, valueField, -1);
        if (!value) return std::unexpected(Within(value.error(), "[" + e.key + "]"));
        object[e.key] = std::move(*value);
    }
    return object;
}

// Leaves out empty maps, empty lists and zero values; the reader leaves absent fields at zero, so
// they need no mention. Keys are the field names as the schema spells them.
std::expected<OrderedJson, Failure> WriteMessage(const pb::Message& message) {
    const pb::Descriptor* descriptor = message.GetDescriptor();
    const pb::Reflection* r = message.GetReflection();
    OrderedJson object = OrderedJson::object();
    for (int i = 0; i < descriptor->field_count(); ++i) {
        const Field* field = descriptor->field(i);
        // Must be asked before is_repeated(), which is true for map fields as well.
        if (field->is_map()) {
            if (r->FieldSize(message, field) == 0) continue;
            auto map = WriteMap(message, field);
            if (!map) return std::unexpected(Within(map.error(), field->name()));
            object[field->name()] = std::move(*map);
        } else if (field->is_repeated()) {
            const int size = r->FieldSize(message, field);
            if (size == 0) continue;
            OrderedJson list = OrderedJson::array();
            for (int k = 0; k < size; ++k) {
                // List elements are written even when they are zero, since leaving one out would
                // shift the positions of those behind it.
                auto value = WriteValue(message, field, k);
                if (!value) {
                    return std::unexpected(
                        Within(value.error(), field->name() + "[" + std::to_string(k) + "]"));
                }
                list.push_back(std::move(*value));
            }
            object[field->name()] = std::move(list);
        } else {
            if (IsZero(message, field)) continue;
            auto value = WriteValue(message, field, -1);
            if (!value) return std::unexpected(Within(value.error(), field->name()));
            object[field->name()] = std::move(*value);
        }
    }
    return object;
}

// ---- reader ---------------------------------------------------------------

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
    // The lengths are compared first because this form of std::equal reads as many characters from
    // b as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// Names a JSON value's kind for error texts. It is a template, like the rest of the reader,
// because it serves both nlohmann::json and ordered_json. The float test comes first, since
// is_number() is true for floats too.
template <class Json>
std::string KindOf(const Json& value) {
    if (value.is_number_float()) return "a fraction";
    if (value.is_number()) return "a number";
    if (value.is_string()) return "a string";
    if (value.is_boolean()) return "a boolean";
    if (value.is_array()) return "a list";
    if (value.is_object()) return "an object";
    return value.type_name();
}

// Leaves the path empty; the callers that know the field or index add it through Within.
template <class Json>
Failure WrongType(const Json& value, std::string_view wanted) {
    return Failure{"", "expected " + std::string(wanted) + ", got " + KindOf(value)};
}

// A JSON number as a whole number within [low, high]. A float counts when it has no
// fraction: clients that pass numbers through doubles send 3.0 for 3.
template <class Json>
std::expected<std::int64_t, Failure> SignedIn(const Json& value, std::int64_t low,
                                              std::int64_t high, std::string_view type) {
    const std::string wanted = "a whole number for " + std::string(type);
    std::int64_t result = 0;
    // Asked before is_number_integer(), which is also true for unsigned values. The parser stores
    // non-negative whole numbers as unsigned.
    if (value.is_number_unsigned()) {
        const auto n = value.template get<std::uint64_t>();
        // Compared as unsigned before the cast, because a number above INT64_MAX would turn
        // negative in it. This relies on high not being negative, which holds for the calls in
        // ReadValue.
        if (n > static_cast<std::uint64_t>(high)) {
            return std::unexpected(
                Failure{"", std::to_string(n) + " is out of range for " + std::string(type)});
        }
        result = static_cast<std::int64_t>(n);
    } else if (value.is_number_integer()) {
        result = value.template get<std::int64_t>();
    } else if (value.is_number_float()) {
        const double d = value.template get<double>();
        // 3.0 passes, whereas 3.5 truncates to 3, differs, and is reported as "expected a whole
        // number for int32, got a fraction".
        if (!std::isfinite(d) || std::trunc(d) != d)
            return std::unexpected(WrongType(value, wanted));
        // These are -2^63 and 2^63, both exact as doubles. INT64_MAX itself is not, hence >=
        // against the next power of two; casting a value outside these limits would be undefined
        // behaviour.
        if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
            return std::unexpected(Failure{"", "number out of range for " + std::string(type)});
        }
        result = static_cast<std::int64_t>(d);
    } else {
        return std::unexpected(WrongType(value, wanted));
    }
    // Catches what the branches above let through: negative integers below low, and floats that
    // fit 64 bits but not the target, such as 3e9 for int32.
    if (result < low || result > high) {
        return std::unexpected(
            Failure{"", std::to_string(result) + " is out of range for " + std::string(type)});
    }
    return result;
}

// The unsigned counterpart of SignedIn; it takes only an upper limit because negative numbers are
// refused inside the branches.
template <class Json>
std::expected<std::uint64_t, Failure> UnsignedUpTo(const Json& value, std::uint64_t high,
                                                   std::string_view type) {
    const std::string wanted = "a whole number for " + std::string(type);
    std::uint64_t result = 0;
    if (value.is_number_unsigned()) {
        result = value.template get<std::uint64_t>();
    } else if (value.is_number_integer()) {
        // The parser uses the signed kind for negative numbers, but a JSON value built in code
        // from a signed integer can hold a non-negative one here, so the sign has to be tested.
        const auto n = value.template get<std::int64_t>();
        if (n < 0) {
            return std::unexpected(
                Failure{"", std::to_string(n) + " is out of range for " + std::string(type)});
        }
        result = static_cast<std::uint64_t>(n);
    } else if (value.is_number_float()) {
        const double d = value.template get<double>();
        if (!std::isfinite(d) || std::trunc(d) != d)
            return std::unexpected(WrongType(value, wanted));
        // The upper limit is 2^64, exact as a double, whereas UINT64_MAX is not. The test must
        // stand before the cast, which is undefined outside the range.
        if (d < 0 || d >= 18446744073709551616.0) {
            return std::unexpected(Failure{"", "number out of range for " + std::string(type)});
        }
        result = static_cast<std::uint64_t>(d);
    } else {
        return std::unexpected(WrongType(value, wanted));
    }
    if (result > high) {
        return std::unexpected(
            Failure{"", std::to_string(result) + " is out of range for " + std::string(type)});
    }
    return result;
}

// Accepts whole numbers as well as fractions, so 3 is fine for a double field.
template <class Json>
std::expected<double, Failure> Floating(const Json& value, bool single) {
    if (!value.is_number()) return std::unexpected(WrongType(value, "a number"));
    const double d = value.template get<double>();
    // Checking against FLT_MAX here lets ReadValue narrow the result to float without leaving the
    // float range.
    if (!std::isfinite(d) || (single && std::fabs(d) > FLT_MAX)) {
        return std::unexpected(
            Failure{"", "number out of range for " + std::string(single ? "float" : "double")});
    }
    return d;
}

// The reading side of WriteText: bytes fields are decoded from base64 and may hold anything, text
// fields must be valid UTF-8.
template <class Json>
std::expected<std::string, Failure> Text(const Json& value, const Field* field) {
    if (!value.is_string()) {
        return std::unexpected(
            WrongType(value, field->type() == Field::TYPE_BYTES ? "base64 text" : "text"));
    }
    // get_ref borrows the string inside the JSON value instead of copying it; a copy is made only
    // when the text is returned.
    const auto& text = value.template get_ref<const typename Json::string_t&>();
    if (field->type() == Field::TYPE_BYTES) {
        auto bytes = Base64Decode(text);
        if (!bytes) return std::unexpected(Failure{"", bytes.error()});
        return std::move(*bytes);
    }
    if (!text::isValid(text)) return std::unexpected(Failure{"", "text is not valid UTF-8"});
    return std::string(text);
}

// Declared ahead because ReadValue and ReadMessage call each other for nested records.
template <class Json>
std::expected<void, Failure> ReadMessage(const Json& value, pb::Message& message, int depth);

// Stores one JSON value into a field: sets a singular field, or appends to a list.
template <class Json>
std::expected<void, Failure> ReadValue(const Json& value, pb::Message& message, const Field* field,
                                       int depth) {
    const pb::Reflection* r = message.GetReflection();
    // ReadField calls this once per list element, so a repeated field gets one more element per
    // call. A map entry's value field is singular and is set.
    const bool append = field->is_repeated();
    switch (field->cpp_type()) {
        case Field::CPPTYPE_INT32: {
            auto n = SignedIn(value, INT32_MIN, INT32_MAX, "int32");
            if (!n) return std::unexpected(n.error());
            append ? r->AddInt32(&message, field, static_cast<std::int32_t>(*n))
                   : r->SetInt32(&message, field, static_cast<std::int32_t>(*n));
            return {};
        }
        case Field::CPPTYPE_INT64: {
            auto n = SignedIn(value, INT64_MIN, INT64_MAX, "int64");
            if (!n) return std::unexpected(n.error());
            append ? r->AddInt64(&message, field, *n) : r->SetInt64(&message, field, *n);
            return {};
        }
        case Field::CPPTYPE_UINT32: {
            auto n = UnsignedUpTo(value, UINT32_MAX, "uint32");
            if (!n) return std::unexpected(n.error());
            append ? r->AddUInt32(&message, field, static_cast<std::uint32_t>(*n))
                   : r->SetUInt32(&message, field, static_cast<std::uint32_t>(*n));
            return {};
        }
        case Field::CPPTYPE_UINT64: {
            auto n = UnsignedUpTo(value, UINT64_MAX, "uint64");
            if (!n) return std::unexpected(n.error());
            append ? r->AddUInt64(&message, field, *n) : r->SetUInt64(&message, field, *n);
            return {};
        }
        case Field::CPPTYPE_DOUBLE: {
            auto d = Floating(value, false);
            if (!d) return std::unexpected(d.error());
            append ? r->AddDouble(&message, field, *d) : r->SetDouble(&message, field, *d);
            return {};
        }
        case Field::CPPTYPE_FLOAT: {
            auto d = Floating(value, true);
            if (!d) return std::unexpected(d.error());
            const auto f = static_cast<float>(*d);
            append ? r->AddFloat(&message, field, f) : r->SetFloat(&message, field, f);
            return {};
        }
        case Field::CPPTYPE_BOOL: {
            if (!value.is_boolean()) return std::unexpected(WrongType(value, "true or false"));
            const bool b = value.template get<bool>();
            append ? r->AddBool(&message, field, b) : r->SetBool(&message, field, b);
            return {};
        }
        case Field::CPPTYPE_ENUM: {
            // Only numbers are accepted: a name is refused with "expected a whole number for an
            // enumeration, got a string". The int32 limits make the cast below exact.
            auto n = SignedIn(value, INT32_MIN, INT32_MAX, "an enumeration");
            if (!n) return std::unexpected(n.error());
            const int number = static_cast<int>(*n);
            append ? r->AddEnumValue(&message, field, number)
                   : r->SetEnumValue(&message, field, number);
            return {};
        }
        case Field::CPPTYPE_STRING: {
            auto text = Text(value, field);
            if (!text) return std::unexpected(text.error());
            append ? r->AddString(&message, field, std::move(*text))
                   : r->SetString(&message, field, std::move(*text));
            return {};
        }
        case Field::CPPTYPE_MESSAGE: {
            if (!value.is_object()) return std::unexpected(WrongType(value, "an object"));
            // The parent message owns the child, so the pointer must not be deleted.
            pb::Message* child =
                append ? r->AddMessage(&message, field) : r->MutableMessage(&message, field);
            // The only place where depth grows, so lists and maps add no level of their own; only
            // records inside records count.
            return ReadMessage(value, *child, depth + 1);
        }
    }
    return std::unexpected(Failure{"", "field of an unknown kind"});
}

// Map keys arrive as JSON object keys, so integer and boolean keys are text here.
std::expected<void, Failure> ReadMapKey(const std::string& text, pb::Message& entry,
                                        const Field* key) {
    const pb::Reflection* r = entry.GetReflection();
    // Shared by the key kinds below; the text reads, for example: map key "x1" is not int32.
    auto bad = [&] {
        return std::unexpected(
            Failure{"", "map key \"" + text + "\" is not " + std::string(key->cpp_type_name())});
    };
    // from_chars stops at the first character that does not fit, so ptr == end is what refuses
    // "12a". It also takes no leading blank or '+', no minus sign for unsigned types, and reports
    // numbers too large for the type through ec.
    auto parse = [&](auto& number) {
        const char* end = text.data() + text.size();
        const auto [ptr, ec] = std::from_chars(text.data(), end, number);
        return ec == std::errc() && ptr == end && !text.empty();
    };
    switch (key->cpp_type()) {
        case Field::CPPTYPE_INT32: {
            std::int32_t n = 0;
            if (!parse(n)) return bad();
            r->SetInt32(&entry, key, n);
            return {};
        }
        case Field::CPPTYPE_INT64: {
            std::int64_t n = 0;
            if (!parse(n)) return bad();
            r->SetInt64(&entry, key, n);
            return {};
        }
        case Field::CPPTYPE_UINT32: {
            std::uint32_t n = 0;
            if (!parse(n)) return bad();
            r->SetUInt32(&entry, key, n);
            return {};
        }
        case Field::CPPTYPE_UINT64: {
            std::uint64_t n = 0;
            if (!parse(n)) return bad();
            r->SetUInt64(&entry, key, n);
            return {};
        }
        case Field::CPPTYPE_BOOL:
            // Only the exact spellings that MapKeyText writes are accepted; "True" or "1" is
            // refused.
            if (text != "true" && text != "false") return bad();
            r->SetBool(&entry, key, text == "true");
            return {};
        case Field::CPPTYPE_STRING:
            if (!text::isValid(text)) {
                return std::unexpected(Failure{"", "map key is not valid UTF-8"});
            }
            r->SetString(&entry, key, text);
            return {};
        default:
            return bad();
    }
}

// Appends one default element to a repeated field. ReadField needs it for null elements, which
// ReadValue would refuse as the wrong type; for a list of records it appends an empty record.
void AppendZero(pb::Message& message, const Field* field) {
    const pb::Reflection* r = message.GetReflection();
    switch (field->cpp_type()) {
        case Field::CPPTYPE_INT32:
            r->AddInt32(&message, field, 0);
            break;
        case Field::CPPTYPE_INT64:
            r->AddInt64(&message, field, 0);
            break;
        case Field::CPPTYPE_UINT32:
            r->AddUInt32(&message, field, 0);
            break;
        case Field::CPPTYPE_UINT64:
            r->AddUInt64(&message, field, 0);
            break;
        case Field::CPPTYPE_DOUBLE:
            r->AddDouble(&message, field, 0);
            break;
        case Field::CPPTYPE_FLOAT:
            r->AddFloat(&message, field, 0);
            break;
        case Field::CPPTYPE_BOOL:
            r->AddBool(&message, field, false);
            break;
        case Field::CPPTYPE_ENUM:
            r->AddEnumValue(&message, field, 0);
            break;
        case Field::CPPTYPE_STRING:
            r->AddString(&message, field, std::string());
            break;
        case Field::CPPTYPE_MESSAGE:
            r->AddMessage(&message, field);
            break;
    }
}

// Stores a non-null value so that it replaces what the field held. This matters because
// ReadMessage may come here twice for one field, when two keys differ only in case.
template <class Json>
std::expected<void, Failure> ReadField(const Json& value, pb::Message& message, const Field* field,
                                       int depth) {
    // null leaves the field as it is: at zero in a fresh record.
    if (value.is_null()) return {};
    const pb::Reflection* r = message.GetReflection();
    if (field->is_map()) {
        if (!value.is_object()) return std::unexpected(WrongType(value, "an object"));
        // Without clearing, the entries of a second matching key would be added to those of the
        // first.
        r->ClearField(&message, field);
        const Field* keyField = field->message_type()->map_key();
        const Field* valueField = field->message_type()->map_value();
        for (auto it = value.begin(); it != value.end(); ++it) {
            // Entries are added as elements of the underlying repeated field. The key is stored
            // first; the value stays at zero until it is read.
            pb::Message* entry = r->AddMessage(&message, field);
            const std::string segment = "[" + it.key() + "]";
            if (auto key = ReadMapKey(it.key(), *entry, keyField); !key) {
                return std::unexpected(Within(key.error(), segment));
            }
            // A null value keeps its key in the map, with a zero value.
            if (it.value().is_null()) continue;
            if (auto stored = ReadValue(it.value(), *entry, valueField, depth); !stored) {
                return std::unexpected(Within(stored.error(), segment));
            }
        }
        return {};
    }
    if (field->is_repeated()) {
        if (!value.is_array()) return std::unexpected(WrongType(value, "a list"));
        r->ClearField(&message, field);
        for (std::size_t i = 0; i < value.size(); ++i) {
            const Json& element = value[i];
            // A default-constructed expected<void> means success, so the null branch passes the
            // check below without setting it.
            std::expected<void, Failure> stored;
            if (element.is_null()) {
                // A null element becomes a zero element, so positions are kept.
                AppendZero(message, field);
            } else {
                stored = ReadValue(element, message, field, depth);
            }
            if (!stored) {
                return std::unexpected(Within(stored.error(), "[" + std::to_string(i) + "]"));
            }
        }
        return {};
    }
    // A nested record is filled field by field, so without clearing, it would mix with what an
    // earlier key for the same field left behind. Scalars are simply overwritten.
    if (field->cpp_type() == Field::CPPTYPE_MESSAGE) r->ClearField(&message, field);
    return ReadValue(value, message, field, depth);
}

// First sorts the object's keys into matches, then stores them. Keys that match no field even when
// case is ignored are skipped without an error.
template <class Json>
std::expected<void, Failure> ReadMessage(const Json& value, pb::Message& message, int depth) {
    // The outermost record has depth 0, so 100 levels below it are accepted and the next one is
    // refused.
    if (depth > kMaxDepth) {
        return std::unexpected(
            Failure{"", "records nested deeper than " + std::to_string(kMaxDepth)});
    }
    // Only the outermost value can be null here, because ReadField handles null before it
    // descends. It leaves the record empty.
    if (value.is_null()) return {};
    if (!value.is_object()) return std::unexpected(WrongType(value, "an object"));

    const pb::Descriptor* descriptor = message.GetDescriptor();
    // Both pointers are borrowed, from the descriptor and from the JSON object, and are used only
    // during this call.
    struct Match {
        const Field* field;
        const Json* value;
    };
    std::vector<Match> exact;
    std::vector<Match> folded;
    for (auto it = value.begin(); it != value.end(); ++it) {
        const std::string& key = it.key();
        // An exact name ends the search, so a key is never counted under both lists.
        if (const Field* field = descriptor->FindFieldByName(key)) {
            exact.push_back({field, &it.value()});
            continue;
        }
        // The first field in declaration order that matches ignoring case.
        for (int i = 0; i < descriptor->field_count(); ++i) {
            if (EqualIgnoringCase(descriptor->field(i)->name(), key)) {
                folded.push_back({descriptor->field(i), &it.value()});
                break;
            }
        }
    }
    // Exact keys last, so that they win over keys that only match ignoring case.
    for (const auto* matches : {&folded, &exact}) {
        // For a field "ID", the object {"id": 1, "ID": 2} gives 2 in whatever order the keys
        // stand. With {"id": 1, "ID": null} the 1 remains, since null stores nothing.
        for (const Match& m : *matches) {
            if (auto stored = ReadField(*m.value, message, m.field, depth); !stored) {
                return std::unexpected(Within(stored.error(), m.field->name()));
            }
        }
    }
    return {};
}

// Common path of the public readers. On failure the caller's message is unchanged; on success its
// whole former content is replaced, not merged.
template <class Json>
std::expected<void, CodecError> FromJsonValue(const Json& value, pb::Message& message) {
    // New() makes an empty message of the same concrete type, as Swap below requires; the
    // unique_ptr frees it on each way out.
    std::unique_ptr<pb::Message> decoded(message.New());
    try {
        if (auto read = ReadMessage(value, *decoded, 0); !read) {
            return std::unexpected(ToError(message, read.error(), "cannot read"));
        }
    } catch (const std::exception& e) {
        return std::unexpected(
            CodecError{"cannot read " + message.GetTypeName() + ": " + e.what()});
    }
    // After the swap, decoded holds the caller's former content and releases it on return.
    message.GetReflection()->Swap(&message, decoded.get());
    return {};
}

}  // namespace

// Failures found by the writer and exceptions thrown on the way both come back as a CodecError, so
// callers have one kind of error to handle.
std::expected<nlohmann::ordered_json, CodecError> ToApiJson(const pb::Message& message) {
    try {
        auto written = WriteMessage(message);
        if (!written) return std::unexpected(ToError(message, written.error(), "cannot write"));
        return std::move(*written);
    } catch (const std::exception& e) {
        return std::unexpected(
            CodecError{"cannot write " + message.GetTypeName() + ": " + e.what()});
    }
}

std::expected<std::string, CodecError> ToApiJsonText(const pb::Message& message) {
    auto value = ToApiJson(message);
    if (!value) return std::unexpected(value.error());
    // dump() throws on strings that are not valid UTF-8. The writer has already checked text and
    // map keys, so this turns whatever else may be thrown into an error value.
    try {
        return value->dump();
    } catch (const std::exception& e) {
        return std::unexpected(
            CodecError{"cannot write " + message.GetTypeName() + ": " + e.what()});
    }
}

std::expected<void, CodecError> FromApiJson(const nlohmann::json& value, pb::Message& message) {
    return FromJsonValue(value, message);
}

// Both JSON kinds share one template. They differ in key order: nlohmann::json iterates by sorted
// key, ordered_json as inserted, which decides which of several keys differing only in case is
// stored last.
std::expected<void, CodecError> FromApiJson(const nlohmann::ordered_json& value,
                                            pb::Message& message) {
    return FromJsonValue(value, message);
}

// Empty text is a parse error, whereas the text "null" parses and gives an empty record.
std::expected<void, CodecError> FromApiJsonText(std::string_view text, pb::Message& message) {
    nlohmann::json value;
    try {
        // Only parsing needs this try block; FromJsonValue catches its own exceptions, so "not
        // JSON" appears for syntax errors and not for wrong field types.
        value = nlohmann::json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(
            CodecError{"cannot read " + message.GetTypeName() + ": not JSON: " + e.what()});
    }
    return FromJsonValue(value, message);
}

}  // namespace dto
