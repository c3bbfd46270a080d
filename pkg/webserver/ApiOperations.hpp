#pragma once
// The operations of the administration API. Each takes the Data text of the
// envelope (and, where it matters, the resolved caller) and returns its reply;
// every outcome is a status inside the reply, none fails at the HTTP level.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "dto/aqiModel.pb.h"
#include "dto/model.pb.h"
#include "pkg/webserver/ApiPlain.hpp"

namespace webserver {

// ---- callers

// The caller for the configured API secret.
main::PanelUser IntegrationCaller();
// The caller for an empty secret.
main::PanelUser AnonymousCaller();
// A caller may act on a meeting when it is an administrator or the meeting's owner.
bool OwnerRule(const main::PanelUser& caller, const main::MeetInfo& meet);
// A caller or account as a log value: no password, the access key masked.
std::string DescribeAccount(const main::PanelUser& account);

// The stored definition of a meeting. Id 0 names no meeting (ids start at 1);
// it is refused here rather than left to the zero-value rule of the queries,
// which would read the first meeting instead.
std::expected<main::MeetInfo, std::string> ReadMeetInfo(int32_t id);

// ---- meetings

// Title cut to 50 code points and trimmed; UserCount 0 becomes 3 and is capped
// by Max_user_count_in_room; passwords cut to 20 code points and trimmed.
void PrepareMeetFields(main::CreateMeetRequest& request);

main::CreateMeetResponse HandleCreateMeet(const std::string& data);
main::CreateMeetResponse HandleEditMeet(const std::string& data, const main::PanelUser& caller);
std::variant<deleteMeetResult, ApiBadResponse> deleteMeet(const std::string& data,
                                                          const main::PanelUser& caller);
std::variant<main::MeetInfoResponse, ApiBadResponse> GetMeetInfo(const std::string& data);
// GetMeetInfo of a live meeting (the ID its request decoded to), answered
// without waiting for anything: nothing when the meeting is not live, or the
// store lock is held at this moment. The join page asks this of every live
// meeting, so it is answered on the network thread.
std::optional<main::MeetInfoResponse> GetMeetInfoIfLive(int32_t id);
std::variant<main::MeetInfoResponse, ApiBadResponse> GetMeetFullInfo(const std::string& data,
                                                                     const main::PanelUser& caller);
main::MeetListResponse MeetList(const std::string& data, const main::PanelUser& caller);
main::ActiveMeetsResponse ActiveMeets(const main::PanelUser& caller);
main::ActiveMeetsResponse UserActiveMeets(const main::PanelUser& caller);

// ---- joins and seats

// The seat of a Join.
main::UserRoom JoinToUserRoom(const main::JoinRequest& request, const std::string& seatId,
                              const std::string& pid, const std::string& title);
// Name rule of both seat-making operations: trimmed, cut to 20 code points,
// trimmed again; empty when nothing is left.
std::string SeatName(const std::string& requested);

main::JoinResponse HandleJoin(const std::string& data);
main::JoinByLatestInfoResponse JoinByLatestInfo(const std::string& data);
main::CreateParticipantResponse createParticipant(const std::string& data,
                                                  const main::PanelUser& caller);
main::GetParticipantResponse GetParticipant(const std::string& data);
main::ParticipantListResponse ParticipantList(const std::string& data,
                                              const main::PanelUser& caller);
std::variant<getTokenResult, ApiBadResponse> getToken(const std::string& data);

// ---- panel accounts

main::PanelUser registerRequestToPanelUser(const main::RegisterRequest& request);
// Cuts UserName, Password and Name to 49 code points and trims them, in place.
main::PanelUser& validatePanelUserData(main::PanelUser& account);

// Login, throttled per user name and per client address (empty: not counted).
// Answers "error" while refused or when the password pool is busy, "dbError"
// when the account cannot be read.
main::LoginResponse HandleLogin(const std::string& data, std::string_view address = {});
main::RegisterResponse HandleRegister(const std::string& data);
main::ChangePasswordResponse changePassword(const std::string& data, const main::PanelUser& caller);
main::EditPanelUserResponse EditPaneUser(const std::string& data, const main::PanelUser& caller);
main::PanelUserListResponse panelUserList(const std::string& data, const main::PanelUser& caller);

// ---- reports

main::ChatListResponse ChatList(const std::string& data, const main::PanelUser& caller);
main::ConnectionListResponse connectionList(const std::string& data, const main::PanelUser& caller);
main::RecordFileListResponse recordFileList(const std::string& data, const main::PanelUser& caller);
clientBuildVersionResponse getClientBuildVersion(const std::string& data);

}  // namespace webserver
