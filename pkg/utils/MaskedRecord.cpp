/*
 * Turns a protobuf message into a log line with its credentials masked. MaskedRecord works on a
 * copy, MaskCredentials walks that copy by reflection down through nested messages,
 * IsCredentialField decides by name, and maskField overwrites the values. Only fields that
 * protobuf holds as strings, which includes bytes, are considered.
 */
#include "pkg/utils/MaskedRecord.hpp"

#include <algorithm>
#include <array>
#include <memory>

#include <google/protobuf/descriptor.h>

#include "pkg/utils/Secret.hpp"

namespace utils {

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

std::string lowerCase(std::string_view text) {
    std::string out(text);
    // The unsigned char parameter matters: std::tolower is undefined for negative values other
    // than EOF, which a plain char can hold.
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// Call only for string or bytes fields: protobuf's string accessors end the program on another
// type.
void maskField(Message& record, const FieldDescriptor& field) {
    const auto* reflection = record.GetReflection();
    if (field.is_repeated()) {
        for (int i = 0; i < reflection->FieldSize(record, &field); ++i)
            reflection->SetRepeatedString(
                &record, &field, i, MaskSecret(reflection->GetRepeatedString(record, &field, i)));
    } else {
        reflection->SetString(&record, &field, MaskSecret(reflection->GetString(record, &field)));
    }
}

}  // namespace

bool IsCredentialField(std::string_view fieldName) {
    static constexpr std::array<std::string_view, 5> kExact = {"guid", "pid", "pass", "userpass",
                                                               "adminpass"};
    static constexpr std::array<std::string_view, 3> kContained = {"password", "secret", "token"};
    const std::string name = lowerCase(fieldName);
    // Short names have to match whole: "PID" is a credential, "rapid" is not. The longer words
    // below match anywhere, so "accessToken" is caught by "token".
    if (std::ranges::find(kExact, name) != kExact.end()) return true;
    return std::ranges::any_of(kContained,
                               [&](std::string_view part) { return name.contains(part); });
}

void MaskCredentials(Message& record) {
    const auto* descriptor = record.GetDescriptor();
    const auto* reflection = record.GetReflection();
    for (int i = 0; i < descriptor->field_count(); ++i) {
        const FieldDescriptor& field = *descriptor->field(i);
        if (field.cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
            // Map entries are messages too: a credential held as a map value is reached here.
            if (field.is_repeated()) {
                for (int j = 0; j < reflection->FieldSize(record, &field); ++j)
                    MaskCredentials(*reflection->MutableRepeatedMessage(&record, &field, j));
            } else if (reflection->HasField(record, &field)) {
                // Reached only for a field that is set: MutableMessage would create an unset one,
                // which would then show in the text, and a type that contains itself would recurse
                // without end.
                MaskCredentials(*reflection->MutableMessage(&record, &field));
            }
        } else if (field.cpp_type() == FieldDescriptor::CPPTYPE_STRING &&
                   IsCredentialField(field.name())) {
            maskField(record, field);
        }
    }
}

std::string MaskedRecord(const Message& record) {
    // New gives an empty message of the record's own concrete type, owned by the caller; masking
    // the copy leaves the original's values intact.
    std::unique_ptr<Message> copy(record.New());
    copy->CopyFrom(record);
    MaskCredentials(*copy);
    return copy->ShortDebugString();
}

}  // namespace utils
