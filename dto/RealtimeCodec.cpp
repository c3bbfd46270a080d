/*
 * Converts protobuf records to and from JSON text or binary bytes, with failures returned as a
 * CodecError instead of thrown by this code. Encode and Decode pick the form from an explicit
 * argument or, without one, from a process-wide source that is asked on each call. Both decoders
 * parse into a fresh record and swap it into the caller's only on success, so a failed decode
 * leaves the target as it was and a successful one replaces all of it.
 */
#include "dto/RealtimeCodec.hpp"

#include <atomic>
#include <climits>
#include <memory>

#include <google/protobuf/util/json_util.h>

#include "dto/JsonShape.hpp"

namespace dto {

namespace {

namespace pb = google::protobuf;

// Move a freshly decoded record into the caller's, whatever arena either lives on.
void Adopt(pb::Message& target, pb::Message& decoded) {
    // Swap requires both records to be of the same type, which holds because the decoders create
    // theirs with New() on the target. The old content is freed together with the temporary.
    target.GetReflection()->Swap(&target, &decoded);
}

// Constant initialization makes this usable from other globals' constructors, whatever order they
// run in.
constinit std::atomic<EncodingSource> encodingSource{nullptr};

}  // namespace

void setEncodingSource(EncodingSource source) {
    // Release here pairs with the acquire load in ConfiguredEncoding, so a thread that sees the
    // new source also sees what was written before it was set. Storing null brings back the binary
    // default.
    encodingSource.store(source, std::memory_order_release);
}

Encoding ConfiguredEncoding() {
    const EncodingSource source = encodingSource.load(std::memory_order_acquire);
    return source ? source() : Encoding::Binary;
}

std::expected<std::string, CodecError> ToRealtimeJson(const pb::Message& message) {
    pb::util::JsonPrintOptions options;
    options.add_whitespace = false;
    // Fields without presence are left out at their zero value, enumerations are written by name,
    // and keys take their JSON names rather than the declared ones.
    options.always_print_primitive_fields = false;
    options.always_print_enums_as_ints = false;
    options.preserve_proto_field_names = false;
    std::string text;
    const auto status = pb::util::MessageToJsonString(message, &text, options);
    if (!status.ok()) {
        return std::unexpected(CodecError{"cannot write " + message.GetTypeName() +
                                          " as JSON: " + std::string(status.message())});
    }
    return text;
}

std::expected<void, CodecError> FromRealtimeJson(std::string_view text, pb::Message& message) {
    // The shape check must come first, because protobuf would quietly convert some of the values
    // it rejects.
    if (auto shape = CheckJsonShape(text, message.GetDescriptor()); !shape) {
        return std::unexpected(
            CodecError{"cannot read " + message.GetTypeName() + " from JSON: " + shape.error()});
    }
    pb::util::JsonParseOptions options;
    options.ignore_unknown_fields = false;
    options.case_insensitive_enum_parsing = false;
    std::unique_ptr<pb::Message> decoded(message.New());
    const auto status = pb::util::JsonStringToMessage(pb::StringPiece(text.data(), text.size()),
                                                      decoded.get(), options);
    if (!status.ok()) {
        return std::unexpected(CodecError{"cannot read " + message.GetTypeName() +
                                          " from JSON: " + std::string(status.message())});
    }
    Adopt(message, *decoded);
    return {};
}

std::expected<std::string, CodecError> ToBinary(const pb::Message& message) {
    std::string bytes;
    if (!message.SerializeToString(&bytes)) {
        return std::unexpected(
            CodecError{"cannot encode " + message.GetTypeName() + " (larger than 2 GiB)"});
    }
    return bytes;
}

std::expected<void, CodecError> FromBinary(std::string_view data, pb::Message& message) {
    // ParseFromArray takes an int length, so 2147483647 bytes is the most it can be given; one
    // more would not survive the cast below.
    if (data.size() > static_cast<std::size_t>(INT_MAX)) {
        return std::unexpected(
            CodecError{"cannot decode " + message.GetTypeName() + ": input larger than 2 GiB"});
    }
    std::unique_ptr<pb::Message> decoded(message.New());
    if (!decoded->ParseFromArray(data.data(), static_cast<int>(data.size()))) {
        return std::unexpected(CodecError{"cannot decode " + message.GetTypeName() +
                                          ": malformed protobuf bytes or invalid UTF-8 text"});
    }
    Adopt(message, *decoded);
    return {};
}

std::expected<std::string, CodecError> Encode(const pb::Message& message, Encoding encoding) {
    // Any encoding other than Json is handled as binary, here and in Decode.
    return encoding == Encoding::Json ? ToRealtimeJson(message) : ToBinary(message);
}

std::expected<void, CodecError> Decode(std::string_view data, pb::Message& message,
                                       Encoding encoding) {
    return encoding == Encoding::Json ? FromRealtimeJson(data, message) : FromBinary(data, message);
}

std::expected<std::string, CodecError> Encode(const pb::Message& message) {
    return Encode(message, ConfiguredEncoding());
}

std::expected<void, CodecError> Decode(std::string_view data, pb::Message& message) {
    // The source is asked separately for each call, so a record encoded before its answer changes
    // is not readable through this overload afterwards.
    return Decode(data, message, ConfiguredEncoding());
}

}  // namespace dto
