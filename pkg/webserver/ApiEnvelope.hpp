#pragma once
// The envelope of the administration API: reading a request body into the
// operation name, its arguments and the credential, and writing a reply back
// as the body of the answer.
#include <concepts>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include <google/protobuf/message.h>
#include <nlohmann/json.hpp>

#include "dto/model.pb.h"

namespace webserver {

// Bodies above this size are refused with "badRequest" before they are parsed.
inline constexpr std::size_t kApiBodyLimit = 1 << 20;
// Deeper JSON nesting is refused while parsing, before anything recurses over it.
inline constexpr int kApiMaxJsonDepth = 512;

// The request envelope.
struct ApiReqModel {
    std::string Secret;
    // The resolved caller; whatever the client sent here is replaced before dispatch.
    main::PanelUser PanelUser;
    std::string Type;
    // An object, or nothing when the envelope has no Data or a null one.
    std::optional<nlohmann::ordered_json> Data;
    // The client's address, for throttling Login; not part of the JSON.
    std::string RemoteAddress;

    // True when Type is one of the configured Post_method_need_api_secret names.
    bool ApiNeedCheckSecret() const;
};

// A reply value: an API message, written in API JSON, or a plain record,
// written with every key.
class ApiReply {
  public:
    template <typename T>
    requires std::is_base_of_v<google::protobuf::Message, T> ApiReply(T message)
        : value_(std::make_shared<T>(std::move(message))) {}

    template <typename T>
    requires requires(const T& t) {
        { t.ToJson() } -> std::convertible_to<nlohmann::ordered_json>;
    }
    ApiReply(const T& plain) : value_(plain.ToJson()) {}

    template <typename... T>
    ApiReply(const std::variant<T...>& either)
        : ApiReply(std::visit([](const auto& v) { return ApiReply(v); }, either)) {}

    // The message when the reply is one (tests look inside).
    const google::protobuf::Message* message() const;
    // The object of a plain record, or null.
    const nlohmann::ordered_json* plain() const;

  private:
    std::variant<std::shared_ptr<google::protobuf::Message>, nlohmann::ordered_json> value_;
};

// Reads the first JSON value of the body into an envelope. Fails for an empty
// body, text that is not JSON (or not UTF-8), nesting deeper than
// kApiMaxJsonDepth, and values of the wrong type (Data must be an object or null).
std::expected<ApiReqModel, std::string> DecodeApiRequest(std::string_view body);

// The Data text an operation receives: "null" when there is none. Numbers pass
// through 64-bit floating point on the way.
std::expected<std::string, std::string> ApiDataText(const ApiReqModel& envelope);

// The JSON text of a reply; nothing when it cannot be encoded.
std::optional<std::string> WriteToResponse(const ApiReply& reply);

// The outcome of one request body: HTTP status and body.
struct ApiAnswer {
    unsigned status = 200;
    std::string body;
    bool plainText = false;  // the status-400 answer
};

// The status-200 answer carrying a reply; its body is empty when the reply
// cannot be encoded.
ApiAnswer jsonAnswer(const ApiReply& reply);

}  // namespace webserver
