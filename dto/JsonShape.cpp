/*
 * Walks JSON text as a stream of parser events alongside a protobuf descriptor, building no
 * document, and stops at the first key or value that does not fit. A stack of frames mirrors the
 * open objects and lists: a key event picks the field in the top frame, a value event checks what
 * that frame expects and pushes a frame when a container opens, and an end event pops it. Inside
 * well-known types a depth counter stands in for the stack. The same stack supplies the path that
 * precedes the error text.
 */
#include "dto/JsonShape.hpp"

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

namespace dto {

namespace {

namespace pb = google::protobuf;
using Field = pb::FieldDescriptor;

enum class Kind { Null, Boolean, Number, Text, Object, List };

const char* Describe(Kind kind) {
    switch (kind) {
        case Kind::Null:
            return "null";
        case Kind::Boolean:
            return "a boolean";
        case Kind::Number:
            return "a number";
        case Kind::Text:
            return "a string";
        case Kind::Object:
            return "an object";
        case Kind::List:
            return "a list";
    }
    return "a value";
}

// The declared name is tried first, so it wins if another field's JSON name is spelled the same.
// Null means the key names no field.
const Field* FindByNameOrJsonName(const pb::Descriptor* message, const std::string& key) {
    if (const Field* field = message->FindFieldByName(key)) return field;
    for (int i = 0; i < message->field_count(); ++i) {
        if (message->field(i)->json_name() == key) return message->field(i);
    }
    return nullptr;
}

// Well-known types have JSON forms of their own; protobuf checks those.
bool IsWellKnown(const pb::Descriptor* message) {
    // A Timestamp is a string in JSON and a Struct takes free keys, so holding such types to their
    // declared fields would reject valid text.
    return message->file()->package() == "google.protobuf";
}

class ShapeChecker final : public nlohmann::json_sax<nlohmann::json> {
  public:
    explicit ShapeChecker(const pb::Descriptor* root) : root_(root) {}

    const std::string& error() const { return error_; }

    bool null() override { return Value(Kind::Null); }
    bool boolean(bool) override { return Value(Kind::Boolean); }
    bool number_integer(number_integer_t) override { return Value(Kind::Number); }
    bool number_unsigned(number_unsigned_t) override { return Value(Kind::Number); }
    bool number_float(number_float_t, const string_t&) override { return Value(Kind::Number); }
    bool string(string_t&) override { return Value(Kind::Text); }
    bool binary(binary_t&) override { return Value(Kind::Text); }
    bool start_object(std::size_t) override { return Value(Kind::Object); }
    bool start_array(std::size_t) override { return Value(Kind::List); }
    bool end_object() override { return End(); }
    bool end_array() override { return End(); }

    // Map keys are data, kept just for the error path. A record's key must name a field, and the
    // value event that follows relies on the field stored here.
    bool key(string_t& key) override {
        if (skipDepth_ > 0) return true;
        Frame& frame = frames_.back();
        frame.key = key;
        if (frame.map != nullptr) return true;
        frame.field = FindByNameOrJsonName(frame.message, key);
        // The path stops at the enclosing record because the message already quotes the key: a
        // stray "x" inside "chat" gives chat: unknown key "x".
        if (frame.field == nullptr) return Fail("unknown key \"" + key + "\"", false);
        return true;
    }

    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& e) override {
        error_ = std::string("malformed JSON: ") + e.what();
        return false;
    }

  private:
    // One open object or list. A record's frame names the field its current key
    // chose; a map's and a list's frame name the field they belong to.
    struct Frame {
        const pb::Descriptor* message = nullptr;
        const Field* field = nullptr;
        const Field* map = nullptr;
        const Field* list = nullptr;
        std::string key{};
        std::size_t index = 0;  // of the list element being read
        std::size_t count = 0;  // list elements seen so far
    };

    bool Value(Kind kind) {
        if (skipDepth_ > 0) {
            if (kind == Kind::Object || kind == Kind::List) ++skipDepth_;
            return true;
        }
        if (frames_.empty()) {
            if (kind != Kind::Object) return Expected("an object", kind);
            frames_.push_back(Frame{.message = root_});
            return true;
        }
        Frame& top = frames_.back();
        const Field* field = nullptr;
        bool whole = false;  // the value stands for the whole field, not one element
        if (top.list != nullptr) {
            // The index stays on the element being read while the count moves on: the third
            // element sets index 2 and count 3, and a failure deeper inside that element still
            // reports [2].
            top.index = top.count++;
            field = top.list;
        } else if (top.map != nullptr) {
            field = top.map->message_type()->map_value();
        } else {
            field = top.field;
            whole = true;
        }
        // The reference to the top frame must not be used after this call, since pushing a frame
        // can reallocate the vector. The field pointer belongs to the descriptor and is
        // unaffected.
        return Check(kind, field, whole);
    }

    // With whole false, a repeated or map field is judged by its element type alone. For a list of
    // integers, [[1]] passes the outer list and fails on the inner one with "expected a number,
    // got a list".
    bool Check(Kind kind, const Field* field, bool whole) {
        if (kind == Kind::Null) {
            // Null is accepted in place of a whole field, even a list or a map, but not as a list
            // element or a map value.
            return whole ? true : Fail("null is not allowed here", true);
        }
        if (whole && field->is_map()) {
            if (kind != Kind::Object) return Expected("an object", kind);
            frames_.push_back(Frame{.map = field});
            return true;
        }
        if (whole && field->is_repeated()) {
            if (kind != Kind::List) return Expected("a list", kind);
            frames_.push_back(Frame{.list = field});
            return true;
        }
        switch (field->cpp_type()) {
            case Field::CPPTYPE_MESSAGE:
                if (IsWellKnown(field->message_type())) {
                    // No frame is pushed for a well-known container. The counter starts at 1 for
                    // the bracket just opened, so {"a":[1]} takes it through 1, 2, 1 and back to
                    // 0. Scalars have nothing to skip.
                    if (kind == Kind::Object || kind == Kind::List) skipDepth_ = 1;
                    return true;
                }
                if (kind != Kind::Object) return Expected("an object", kind);
                frames_.push_back(Frame{.message = field->message_type()});
                return true;
            case Field::CPPTYPE_BOOL:
                return kind == Kind::Boolean ? true : Expected("true or false", kind);
            // This C++ type covers bytes fields as well as strings, so their base64 content is not
            // looked at here.
            case Field::CPPTYPE_STRING:
                return kind == Kind::Text ? true : Expected("a string", kind);
            default:
                // Numbers and enumerations: a number or a string; protobuf checks the text.
                return kind == Kind::Number || kind == Kind::Text ? true
                                                                  : Expected("a number", kind);
        }
    }

    bool End() {
        // Skipped containers have no frame of their own, so popping for them would drop the record
        // that holds them.
        if (skipDepth_ > 0) {
            --skipDepth_;
            return true;
        }
        frames_.pop_back();
        return true;
    }

    bool Expected(const char* wanted, Kind got) {
        return Fail("expected " + std::string(wanted) + ", got " + Describe(got), true);
    }

    // The path of the value being read, e.g. "chatMessage.chat.meetId" or "updates32[2]".
    std::string Path(bool includeCurrent) const {
        // Each frame adds the step it is currently on: a record frame at key "updates32" with a
        // list frame at index 2 above it gives "updates32" and then "[2]". The last frame's step
        // is left out when includeCurrent is false.
        std::string path;
        for (std::size_t i = 0; i < frames_.size(); ++i) {
            const Frame& frame = frames_[i];
            const bool last = i + 1 == frames_.size();
            if (frame.list != nullptr) {
                if (!last || includeCurrent) path += "[" + std::to_string(frame.index) + "]";
            } else if (frame.map != nullptr) {
                if (!last || includeCurrent) path += "[" + frame.key + "]";
            } else if (!last || includeCurrent) {
                if (!path.empty()) path += ".";
                path += frame.key;
            }
        }
        return path;
    }

    bool Fail(const std::string& reason, bool atValue) {
        const std::string path = Path(atValue);
        error_ = path.empty() ? reason : path + ": " + reason;
        return false;
    }

    const pb::Descriptor* root_;
    std::vector<Frame> frames_;
    int skipDepth_ = 0;
    std::string error_;
};

}  // namespace

std::expected<void, std::string> CheckJsonShape(std::string_view text,
                                                const pb::Descriptor* message) {
    ShapeChecker checker(message);
    bool ok = false;
    try {
        // A handler that returns false ends the parse and has already set the error text. The
        // parser also requires the input to end after one value, so trailing text arrives through
        // parse_error.
        ok = nlohmann::json::sax_parse(text.begin(), text.end(), &checker);
    } catch (const std::exception& e) {
        return std::unexpected(std::string("malformed JSON: ") + e.what());
    }
    if (!ok) return std::unexpected(checker.error());
    return {};
}

}  // namespace dto
