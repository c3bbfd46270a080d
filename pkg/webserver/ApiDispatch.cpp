/*
 * Takes a request from body to answer: decode the envelope, resolve the caller, look the operation
 * up by name, run it and encode its reply. A table maps each name to an instance of one template,
 * which adapts the differing parameter lists of the operations to a single function type. The
 * caller must be stored in the envelope before dispatch, because the adapter reads it from there.
 * Failures become "bad request" or "secret not valid" replies, except that Data which cannot be
 * written back to text gives a plain-text 400.
 */
#include "pkg/webserver/ApiDispatch.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "pkg/webserver/ApiCallers.hpp"
#include "pkg/webserver/ApiOperations.hpp"

namespace webserver {

namespace {

// Runs an operation with what its parameters ask for: the Data text, and
// besides it the resolved caller or the client's address, or the caller alone.
template <auto Operation>
ApiReply run(const std::string& data, const ApiReqModel& envelope) {
    using F = decltype(Operation);
    // The first matching form wins, so the forms with two arguments are tried before those with
    // one. Whatever the operation returns is converted to ApiReply, which lets operations keep
    // their own reply types.
    if constexpr (std::is_invocable_v<F, const std::string&, const main::PanelUser&>) {
        return ApiReply(Operation(data, envelope.PanelUser));
    } else if constexpr (std::is_invocable_v<F, const std::string&, std::string_view>) {
        return ApiReply(Operation(data, envelope.RemoteAddress));
    } else if constexpr (std::is_invocable_v<F, const main::PanelUser&>) {
        return ApiReply(Operation(envelope.PanelUser));
    } else {
        // An operation with any other parameter list stops the build as soon as it is put in the
        // table.
        static_assert(std::is_invocable_v<F, const std::string&>,
                      "an operation takes the Data text, the caller, or both");
        return ApiReply(Operation(data));
    }
}

struct ApiOperation {
    std::string_view type;
    // A plain function pointer, so the table can be constexpr and needs no set-up at start.
    ApiReply (*run)(const std::string& data, const ApiReqModel& envelope);
};

// Every operation, by the name clients send in Type.
constexpr ApiOperation kOperations[] = {
    {"Join", run<HandleJoin>},
    {"Login", run<HandleLogin>},
    {"GetToken", run<getToken>},
    {"MeetList", run<MeetList>},
    {"Register", run<HandleRegister>},
    {"ChatList", run<ChatList>},
    {"EditMeet", run<HandleEditMeet>},
    {"CreateMeet", run<HandleCreateMeet>},
    {"DeleteMeet", run<deleteMeet>},
    {"ActiveMeets", run<ActiveMeets>},
    {"GetMeetInfo", run<GetMeetInfo>},
    {"EditPaneUser", run<EditPaneUser>},
    {"panelUserList", run<panelUserList>},
    {"GetParticipant", run<GetParticipant>},
    {"RecordFileList", run<recordFileList>},
    {"ChangePassword", run<changePassword>},
    {"ConnectionList", run<connectionList>},
    {"GetMeetFullInfo", run<GetMeetFullInfo>},
    {"ParticipantList", run<ParticipantList>},
    {"UserActiveMeets", run<UserActiveMeets>},
    {"JoinByLatestInfo", run<JoinByLatestInfo>},
    {"CreateParticipant", run<createParticipant>},
    {"ClientBuildVersion", run<getClientBuildVersion>},
};

}  // namespace

std::expected<ApiReply, std::string> ParseApiRequest(const ApiReqModel& envelope) {
    auto data = ApiDataText(envelope);
    if (!data) return std::unexpected(data.error());
    // The name must match exactly, case included: "join" does not find "Join" and gets the
    // bad-request reply. The Data text is made first, so a failure there is reported even for an
    // unknown name.
    const auto* operation = std::ranges::find(kOperations, envelope.Type, &ApiOperation::type);
    if (operation == std::end(kOperations)) return ApiReply(ApiBadResponse::BadRequest());
    return operation->run(*data, envelope);
}

ApiAnswer HandleApiRequest(ApiReqModel& envelope) {
    auto caller = GetApiUserByGuid(envelope);
    if (!caller) return jsonAnswer(ApiBadResponse::SecretNotValid());
    // Overwrites the field before dispatch; operations that take a caller receive exactly this
    // value.
    envelope.PanelUser = std::move(*caller);

    auto reply = ParseApiRequest(envelope);
    if (!reply) return ApiAnswer{400, reply.error(), true};
    return jsonAnswer(*reply);
}

ApiAnswer HandleApiBody(std::string_view body) {
    auto decoded = DecodeApiRequest(body);
    if (!decoded) return jsonAnswer(ApiBadResponse::BadRequest());
    return HandleApiRequest(*decoded);
}

}  // namespace webserver
