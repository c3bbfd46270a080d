/*
 * Turns schema text into protobuf message types at run time and gives tests access to their fields
 * by name. A Records object parses the text, builds it in a descriptor pool of its own and creates
 * messages through a factory tied to that pool. The free functions then read and write those
 * messages by reflection. They take the field name as written in the schema, such as "is_on", not
 * the column name "IsOn".
 */
#pragma once
// Record types for the layer's own tests, built at run time from schema text
// so that the layer is tested without the server's generated records.
#include <memory>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

namespace testrecords {

// Item: generated integer key and every column kind.
// Tag: text key.  Loose: no key.
// Meet / Seat / Link: belongsTo (Seat.Meet via MeetID), hasOne (Seat.Link via
// Link.SeatID) and hasMany (Meet.Seats via Seat.MeetID).
inline constexpr const char* kSchema = R"pb(
    name: "testrecords.proto"
    package: "testrecords"
    syntax: "proto3"
    message_type {
      name: "Item"
      field { name: "ID" number: 1 type: TYPE_INT32 label: LABEL_OPTIONAL }
      field { name: "name" number: 2 type: TYPE_STRING label: LABEL_OPTIONAL }
      field { name: "is_on" number: 3 type: TYPE_BOOL label: LABEL_OPTIONAL }
      field { name: "stamp" number: 4 type: TYPE_INT64 label: LABEL_OPTIONAL }
      field { name: "count" number: 5 type: TYPE_INT32 label: LABEL_OPTIONAL }
      field { name: "tags" number: 6 type: TYPE_STRING label: LABEL_REPEATED }
    }
    message_type {
      name: "Tag"
      field { name: "ID" number: 1 type: TYPE_STRING label: LABEL_OPTIONAL }
      field { name: "Label" number: 2 type: TYPE_STRING label: LABEL_OPTIONAL }
      field { name: "Weight" number: 3 type: TYPE_INT32 label: LABEL_OPTIONAL }
    }
    message_type {
      name: "Loose"
      field { name: "Id" number: 1 type: TYPE_STRING label: LABEL_OPTIONAL }
      field { name: "Note" number: 2 type: TYPE_STRING label: LABEL_OPTIONAL }
    }
    message_type {
      name: "Meet"
      field { name: "ID" number: 1 type: TYPE_INT32 label: LABEL_OPTIONAL }
      field { name: "Title" number: 2 type: TYPE_STRING label: LABEL_OPTIONAL }
      field {
        name: "Seats"
        number: 3
        type: TYPE_MESSAGE
        type_name: ".testrecords.Seat"
        label: LABEL_REPEATED
      }
    }
    message_type {
      name: "Seat"
      field { name: "ID" number: 1 type: TYPE_STRING label: LABEL_OPTIONAL }
      field { name: "MeetID" number: 2 type: TYPE_INT32 label: LABEL_OPTIONAL }
      field { name: "Name" number: 3 type: TYPE_STRING label: LABEL_OPTIONAL }
      field {
        name: "Meet"
        number: 4
        type: TYPE_MESSAGE
        type_name: ".testrecords.Meet"
        label: LABEL_OPTIONAL
      }
      field {
        name: "Link"
        number: 5
        type: TYPE_MESSAGE
        type_name: ".testrecords.Link"
        label: LABEL_OPTIONAL
      }
    }
    message_type {
      name: "Link"
      field { name: "ID" number: 1 type: TYPE_STRING label: LABEL_OPTIONAL }
      field { name: "SeatID" number: 2 type: TYPE_STRING label: LABEL_OPTIONAL }
      field { name: "Status" number: 3 type: TYPE_STRING label: LABEL_OPTIONAL }
    }
)pb";

// An earlier version of Item: two columns fewer.
inline constexpr const char* kOldItemSchema = R"pb(
    name: "olditem.proto"
    package: "olditem"
    syntax: "proto3"
    message_type {
      name: "Item"
      field { name: "ID" number: 1 type: TYPE_INT32 label: LABEL_OPTIONAL }
      field { name: "name" number: 2 type: TYPE_STRING label: LABEL_OPTIONAL }
      field { name: "is_on" number: 3 type: TYPE_BOOL label: LABEL_OPTIONAL }
    }
)pb";

// Descriptors and messages obtained here depend on the pool and the factory inside, so the object
// must outlive them, including any message returned by make. Separate pools also let one test hold
// two different types called Item, one from each schema text.
class Records {
  public:
    // The checks are EXPECT because the ASSERT macros return from the function, which a
    // constructor does not allow.
    explicit Records(const char* schemaText = kSchema) {
        google::protobuf::FileDescriptorProto file;
        EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(schemaText, &file));
        // BuildFile copies what it needs into the pool, so the local proto may go away. It returns
        // null when the schema is invalid, for example when a type_name cannot be resolved.
        file_ = pool_.BuildFile(file);
        EXPECT_NE(file_, nullptr);
    }

    // Takes the name without the package, "Item" and not "testrecords.Item", and returns null when
    // the file has no such message.
    const google::protobuf::Descriptor* type(const std::string& name) const {
        return file_->FindMessageTypeByName(name);
    }

    // The factory keeps ownership of the prototype; New() creates a separate empty message, which
    // the caller owns. The name must exist in the schema, since GetPrototype needs a valid
    // descriptor.
    std::unique_ptr<google::protobuf::Message> make(const std::string& name) {
        return std::unique_ptr<google::protobuf::Message>(factory_.GetPrototype(type(name))->New());
    }

  private:
    // Declared before the factory, which takes its address. Members are destroyed in reverse
    // order, so the factory goes first while the pool still exists.
    google::protobuf::DescriptorPool pool_;
    // Points into pool_, which owns the descriptor.
    const google::protobuf::FileDescriptor* file_ = nullptr;
    google::protobuf::DynamicMessageFactory factory_{&pool_};
};

// Field access by name, for readable tests over dynamic records.
inline void Set(google::protobuf::Message& m, const std::string& field, const std::string& value) {
    m.GetReflection()->SetString(&m, m.GetDescriptor()->FindFieldByName(field), value);
}
// The overload is chosen by the argument's type and not by the field's. A plain literal such as 5
// lands here, so an int64 field needs an int64_t value; protobuf treats a setter of the wrong type
// as a fatal error.
inline void Set(google::protobuf::Message& m, const std::string& field, int32_t value) {
    m.GetReflection()->SetInt32(&m, m.GetDescriptor()->FindFieldByName(field), value);
}
inline void Set(google::protobuf::Message& m, const std::string& field, int64_t value) {
    m.GetReflection()->SetInt64(&m, m.GetDescriptor()->FindFieldByName(field), value);
}
// A string literal passed as the value would select this overload, because pointer to bool is a
// standard conversion and beats the one to std::string. Callers have to pass a std::string for
// text fields.
inline void Set(google::protobuf::Message& m, const std::string& field, bool value) {
    m.GetReflection()->SetBool(&m, m.GetDescriptor()->FindFieldByName(field), value);
}
// An unset field reads as the empty string, and the numeric and bool readers below give 0 and
// false, so use Has to ask whether a message member is present.
inline std::string Str(const google::protobuf::Message& m, const std::string& field) {
    return m.GetReflection()->GetString(m, m.GetDescriptor()->FindFieldByName(field));
}
inline int32_t I32(const google::protobuf::Message& m, const std::string& field) {
    return m.GetReflection()->GetInt32(m, m.GetDescriptor()->FindFieldByName(field));
}
inline int64_t I64(const google::protobuf::Message& m, const std::string& field) {
    return m.GetReflection()->GetInt64(m, m.GetDescriptor()->FindFieldByName(field));
}
inline bool Bool(const google::protobuf::Message& m, const std::string& field) {
    return m.GetReflection()->GetBool(m, m.GetDescriptor()->FindFieldByName(field));
}
// Creates the member if it is not there yet, so calling this makes Has return true for it. The
// parent message keeps ownership of the returned pointer.
inline google::protobuf::Message* Member(google::protobuf::Message& m, const std::string& field) {
    return m.GetReflection()->MutableMessage(&m, m.GetDescriptor()->FindFieldByName(field));
}
// For the plain proto3 scalars in these schemas, presence means a non-default value: after setting
// "count" to 0 this still returns false. Repeated fields such as "Seats" cannot be asked, as
// HasField accepts only singular ones.
inline bool Has(const google::protobuf::Message& m, const std::string& field) {
    return m.GetReflection()->HasField(m, m.GetDescriptor()->FindFieldByName(field));
}

}  // namespace testrecords
