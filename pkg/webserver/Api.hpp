#pragma once
// The administration API: one endpoint ("/api") that takes a JSON envelope
// naming an operation in Type, its arguments in Data and a credential in
// Secret, resolves the caller from the credential, runs the operation and
// writes its reply in API JSON.
//
// Resolving a caller and most operations read or write the database, which
// must never hold a network thread: they run on the API worker pool. Only
// GetMeetInfo of a live meeting, which needs neither, is answered at once.
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <google/protobuf/message.h>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "dto/aqiModel.pb.h"
#include "dto/model.pb.h"
#include "lib/http/Exchange.hpp"
#include "lib/http/Handler.hpp"
#include "pkg/webserver/ApiPlain.hpp"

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

// The caller: the integration caller for the API secret, the panel account
// whose access key is the secret, or the anonymous caller for an empty secret
// when the operation does not need one. Errors "notFound" and "guid".
std::expected<main::PanelUser, std::string> GetApiUserByGuid(const ApiReqModel& envelope);

// Writes Data back to JSON text (numbers pass through 64-bit floating point)
// and runs the operation named by Type. The error is that of writing Data.
std::expected<ApiReply, std::string> ParseApiRequest(const ApiReqModel& envelope);

// The Data text an operation receives: "null" when there is none.
std::expected<std::string, std::string> ApiDataText(const ApiReqModel& envelope);

// The JSON text of a reply; nothing when it cannot be encoded.
std::optional<std::string> WriteToResponse(const ApiReply& reply);

// The outcome of one request body: HTTP status and body.
struct ApiAnswer {
    unsigned status = 200;
    std::string body;
    bool plainText = false;  // the status-400 answer
};
// Resolve the caller, dispatch and encode: everything after reading the envelope.
ApiAnswer HandleApiRequest(ApiReqModel& envelope);
// The same from the body: reading the envelope first.
ApiAnswer HandleApiBody(std::string_view body);
// The ID a GetMeetInfo request asks for, as the operation would decode it from
// the Data text; nothing when that decode fails. The usual shape, {"ID": n},
// is read from the envelope without writing Data back and reading it again.
std::optional<int32_t> MeetInfoRequestId(const ApiReqModel& envelope);

// The API JSON of a MeetInfoResponse, the same text WriteToResponse gives,
// written directly for the replies GetMeetInfo makes (no Message, no Info);
// other replies go through the general writer.
std::optional<std::string> WriteMeetInfoReply(const main::MeetInfoResponse& reply);

// The answer of a request that can be given without waiting for the database
// or a lock (GetMeetInfo of a live meeting for a caller known without the
// database); nothing when the request needs the workers.
std::optional<ApiAnswer> AnswerWithoutWaiting(ApiReqModel& envelope);

// A GetMeetInfo request in the envelope clients usually send, read straight
// from the body: one object whose keys are "Type", "Secret" and "Data", exact
// case, each at most once, Type and Data present; Type and Secret plain
// strings (printable ASCII, no escapes); Data exactly {"ID": n} with n an
// integer in the range of int32. Anything else, including what is not JSON,
// gives nothing, and the general reader decides; for what this accepts the
// general reader gives the same Type, Secret and request ID.
struct ScannedMeetInfo {
    std::string_view Type;
    std::string_view Secret;
    int32_t ID = 0;
};
std::optional<ScannedMeetInfo> ScanMeetInfoEnvelope(std::string_view body);

// AnswerWithoutWaiting for a body that ScanMeetInfoEnvelope reads, without
// building an envelope; nothing when the body needs the general path.
std::optional<ApiAnswer> AnswerBodyWithoutWaiting(std::string_view body);

// The HTTP handler of "/api": any method; OPTIONS is answered at once and
// empty, without reading the body.
boost::asio::awaitable<void> API(http::Exchange& exchange);
http::HandlerPtr ApiHandler();

}  // namespace webserver
