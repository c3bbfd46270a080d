#include "pkg/webserver/ApiMeetInfoFastPath.hpp"

#include <cstdint>
#include <limits>
#include <utility>

#include "dto/ApiJson.hpp"
#include "lib/text/Utf8.hpp"
#include "pkg/webserver/ApiCallers.hpp"
#include "pkg/webserver/ApiOperations.hpp"

namespace webserver {

namespace {

constexpr std::string_view kMeetInfoType = "GetMeetInfo";

std::optional<ApiAnswer> liveMeetInfoAnswer(int32_t id) {
    auto reply = GetMeetInfoIfLive(id);
    if (!reply) return std::nullopt;
    ApiAnswer answer;
    if (auto text = WriteMeetInfoReply(*reply)) answer.body = std::move(*text);
    return answer;
}

// JSON string contents as the general writer writes them: UTF-8 kept, quote,
// backslash and control characters escaped. False for text that is not UTF-8
// (which the general writer refuses).
bool appendJsonString(std::string& out, std::string_view text) {
    if (!text::isValid(text)) return false;
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (byte < 0x20) {
                    out += "\\u00";
                    out += kHex[byte >> 4];
                    out += kHex[byte & 0xf];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return true;
}

// A GetMeetInfo request answered here when its caller is known without the
// database: a refused caller at once, the API secret or no secret with the
// live meeting of the ID that readId gives (nothing: the general path). An
// access key leaves the request to the workers, which look it up.
template <typename ReadId>
std::optional<ApiAnswer> answerMeetInfo(std::string_view secret, ReadId readId) {
    switch (readCredential(secret, kMeetInfoType).kind) {
        case ApiCredential::Kind::accessKey:
            return std::nullopt;
        case ApiCredential::Kind::refused:
            return jsonAnswer(ApiBadResponse::SecretNotValid());
        case ApiCredential::Kind::integration:
        case ApiCredential::Kind::anonymous:
            break;
    }
    const std::optional<int32_t> id = readId();
    if (!id) return std::nullopt;
    return liveMeetInfoAnswer(*id);
}

}  // namespace

std::optional<ApiAnswer> AnswerWithoutWaiting(const ApiReqModel& envelope) {
    if (envelope.Type != kMeetInfoType) return std::nullopt;
    return answerMeetInfo(envelope.Secret, [&envelope] { return MeetInfoRequestId(envelope); });
}

std::optional<ApiAnswer> AnswerBodyWithoutWaiting(std::string_view body) {
    const auto scanned = ScanMeetInfoEnvelope(body);
    if (!scanned || scanned->Type != kMeetInfoType) return std::nullopt;
    return answerMeetInfo(scanned->Secret, [&scanned] { return std::optional(scanned->ID); });
}

std::optional<int32_t> MeetInfoRequestId(const ApiReqModel& envelope) {
    if (envelope.Data && envelope.Data->size() == 1) {
        // Exactly {"ID": integer}: the key matches exactly, so no other key can
        // win over it, and an integer in range survives the trip through
        // floating point unchanged.
        const auto it = envelope.Data->find("ID");
        if (it != envelope.Data->end()) {
            if (it->is_number_integer() && !it->is_number_unsigned()) {
                const auto value = it->get<std::int64_t>();
                if (value >= std::numeric_limits<int32_t>::min() &&
                    value <= std::numeric_limits<int32_t>::max())
                    return static_cast<int32_t>(value);
            } else if (it->is_number_unsigned()) {
                const auto value = it->get<std::uint64_t>();
                if (value <= static_cast<std::uint64_t>(std::numeric_limits<int32_t>::max()))
                    return static_cast<int32_t>(value);
            }
        }
    }
    auto data = ApiDataText(envelope);
    if (!data) return std::nullopt;
    main::MeetInfoRequest request;
    if (!dto::FromApiJsonText(*data, request)) return std::nullopt;
    return request.id();
}

std::optional<std::string> WriteMeetInfoReply(const main::MeetInfoResponse& reply) {
    if (!reply.message().empty() || reply.has_info()) return WriteToResponse(ApiReply(reply));
    // Fields in declaration order, each left out at its zero value.
    std::string out;
    out.reserve(96 + reply.title().size());
    out += '{';
    auto key = [&out](std::string_view name) {
        if (out.size() > 1) out += ',';
        out += '"';
        out += name;
        out += "\":";
    };
    if (!reply.status().empty()) {
        key("Status");
        if (!appendJsonString(out, reply.status())) return WriteToResponse(ApiReply(reply));
    }
    if (reply.id() != 0) {
        key("ID");
        out += std::to_string(reply.id());
    }
    if (reply.userneedpass()) {
        key("UserNeedPass");
        out += "true";
    }
    if (reply.adminneedpass()) {
        key("AdminNeedPass");
        out += "true";
    }
    if (!reply.title().empty()) {
        key("Title");
        if (!appendJsonString(out, reply.title())) return WriteToResponse(ApiReply(reply));
    }
    out += '}';
    return out;
}

}  // namespace webserver
