// Seats: Join and CreateParticipant make them, JoinByLatestInfo and
// GetParticipant check them before the browser connects, ParticipantList lists
// them; GetToken issues a media token without a seat.
#include "pkg/MeetService/MeetStore.hpp"
#include "pkg/logger/Log.hpp"
#include "pkg/sqldb/Queries.hpp"
#include "pkg/token/AccessToken.hpp"
#include "pkg/utils/MaskedRecord.hpp"
#include "pkg/utils/Secret.hpp"
#include "pkg/utils/UniqueId.hpp"
#include "pkg/webserver/ApiOperations.hpp"
#include "pkg/webserver/ApiSupport.hpp"
#include "pkg/webserver/ApiText.hpp"

namespace webserver {

namespace {

constexpr std::size_t kSeatNameLength = 20;

// The path is built from the pid, the seat's join key, and not from its id.
std::string userUrl(const std::string& pid) {
    return "/user/" + pid;
}

// True when the meeting is live and has no room for one more connection.
bool liveAndFull(int32_t meetId) {
    // A meeting that is not live counts as having room, and this check does not load it.
    auto live = MeetService::GET(meetId);
    return live && !(*live)->AllowAddUser();
}

}  // namespace

// An empty result means that no usable name was given; HandleJoin and createParticipant both
// refuse the request then.
std::string SeatName(const std::string& requested) {
    const std::string trimmed = TrimSpace(requested);
    if (trimmed.empty()) return {};
    return CutAndTrim(trimmed, kSeatNameLength);
}

main::UserRoom JoinToUserRoom(const main::JoinRequest& request, const std::string& seatId,
                              const std::string& pid, const std::string& title) {
    main::UserRoom seat;
    // Copies the request as it stands, so the name must already be cleaned. The seat's paneluserid
    // and predefined are left unset: HandleJoin fills in the first, and the second stays false,
    // which keeps such seats out of GetParticipant.
    seat.set_meetinfoid(request.meetid());
    seat.set_username(request.username());
    seat.set_joinrole(request.joinrole());
    seat.set_meettitle(title);
    seat.set_id(seatId);
    seat.set_pid(pid);
    seat.set_insertdate(NowUnix());
    return seat;
}

main::JoinResponse HandleJoin(const std::string& data) {
    main::JoinResponse reply;
    // The failure reply is prepared first, so an early return needs no further work. Later
    // failures replace the status, and success must also clear the message.
    reply.set_status("badRequest");
    reply.set_message("error");
    main::JoinRequest request;
    if (!DecodeRequest(data, request)) return reply;
    const std::string name = SeatName(request.username());
    if (name.empty()) return reply;

    // Meeting ids start at 1: id 0 names no meeting.
    MeetService::Result<meeting::MeetingPtr> meet = std::unexpected(std::string("notFound"));
    // Takes the live meeting or creates it from its id. Whatever the reason for a failure, the
    // client gets "notExist".
    if (request.meetid() != 0) meet = MeetService::GetOrCreate(request.meetid());
    if (!meet) {
        LOG("meet not load in join api : ", request.meetid());
        reply.set_status("notExist");
        return reply;
    }
    const auto info = (*meet)->GetInfo();

    bool passOk = true;
    // Any role other than 0 is held to the admin password, role 0 to the user password, and each
    // only when the meeting asks for it. With adminneedpass set and userneedpass not, role 0
    // enters without a password while role 1 must send the admin one.
    if (request.joinrole() != 0) {
        if (info->adminneedpass() && !EqualConstantTime(request.pass(), info->adminpass())) {
            LOG(" admin pass not match join api : ", request.meetid());
            passOk = false;
        }
    } else if (info->userneedpass() && !EqualConstantTime(request.pass(), info->userpass())) {
        LOG("user pass not match join api : ", request.meetid());
        passOk = false;
    }
    if (!passOk) {
        reply.set_status("wrongPassword");
        reply.set_message("pass not match ");
        return reply;
    }

    // JoinToUserRoom reads the name from the request, so the trimmed and shortened one has to be
    // put back first.
    request.set_username(name);
    const std::string pid = utils::NewSecretId();
    const std::string seatId = utils::NewId();
    main::UserRoom seat = JoinToUserRoom(request, seatId, pid, info->title());
    // The seat is filed under the account that owns the meeting, not under the person joining.
    seat.set_paneluserid(info->ownerid());
    LOG(utils::MaskedRecord(seat));  // the join key masked

    // The pid is handed out only once the seat is stored, because JoinByLatestInfo later finds the
    // seat by that pid.
    if (auto stored = sqldb::AddParticipant(seat); !stored) {
        reply.set_status("dbError");
        reply.set_message("error in add to database : " + stored.error().message);
        return reply;
    }
    reply.set_status("ok");
    reply.set_pid(pid);
    reply.set_url(userUrl(pid));
    reply.clear_message();
    return reply;
}

main::JoinByLatestInfoResponse JoinByLatestInfo(const std::string& data) {
    LOG("get Participant req ");
    main::JoinByLatestInfoResponse reply;
    // "no" stands for a request that cannot be read, an unknown pid and a wrong password alike;
    // only a deleted or a full meeting gets a status of its own.
    reply.set_status("no");
    main::JoinByLatestInfoRequest request;
    if (!DecodeRequest(data, request)) return reply;
    auto seat = sqldb::GetParticipant(request.pid());
    // A seat whose meeting row is gone has nothing to join.
    if (!seat || !seat->has_meetinfo()) return reply;
    const main::MeetInfo& meet = seat->meetinfo();
    // Comes before the password checks, so a deleted meeting is reported as such whatever password
    // was sent.
    if (meet.isdelete()) {
        reply.set_status("MeetIsDelete");
        return reply;
    }
    if (request.joinrole() == 1 && meet.adminneedpass() &&
        !EqualConstantTime(request.pass(), meet.adminpass()))
        return reply;
    if (request.joinrole() == 0 && meet.userneedpass() &&
        !EqualConstantTime(request.pass(), meet.userpass()))
        return reply;
    // Checked after the passwords, so only a request that got past them learns that the meeting is
    // full.
    if (liveAndFull(meet.id())) {
        LOG("UserCountLimit : ", meet.id());
        reply.set_status("UserCountLimit");
        return reply;
    }
    reply.set_status("ok");
    reply.set_meetname(meet.title());
    return reply;
}

main::CreateParticipantResponse createParticipant(const std::string& data,
                                                  const main::PanelUser& caller) {
    main::CreateParticipantResponse reply;
    // A missing meeting, one the caller may not manage and a failed insert all leave this status
    // in place, so the client cannot tell them apart.
    reply.set_status("badRequest");
    main::CreateParticipantRequest request;
    if (!DecodeRequest(data, request)) return reply;
    const std::string name = SeatName(request.username());
    if (name.empty()) return reply;
    auto meet = ReadMeetInfo(request.meetid());
    if (!meet || !OwnerRule(caller, *meet)) return reply;
    LOG("add  user:", utils::MaskedRecord(request));

    main::UserRoom seat;
    seat.set_meetinfoid(request.meetid());
    seat.set_username(name);
    seat.set_joinrole(request.joinrole());
    seat.set_meettitle(meet->title());
    seat.set_pid(utils::NewSecretId());
    seat.set_id(utils::NewId());
    seat.set_insertdate(NowUnix());
    // Marks a seat made ahead of time by an account. GetParticipant answers only for such seats.
    seat.set_predefined(true);
    seat.set_paneluserid(meet->ownerid());
    // Only role 1, which the integration caller also has, can make a hidden seat. For other roles
    // the wish is dropped without an error and the seat is made visible.
    seat.set_ishidden(request.ishidden() && caller.role() == 1);
    if (!sqldb::AddParticipant(seat)) return reply;

    reply.set_status("ok");
    reply.set_id(seat.id());
    reply.set_pid(seat.pid());
    reply.set_url(userUrl(seat.pid()));
    return reply;
}

main::GetParticipantResponse GetParticipant(const std::string& data) {
    LOG("get Participant req ");
    main::GetParticipantResponse reply;
    reply.set_status("no");
    main::GetParticipantRequest request;
    if (!DecodeRequest(data, request)) return reply;
    auto seat = sqldb::GetParticipant(request.pid());
    // A seat made by Join is not predefined and gets "no" here, even with a valid pid.
    if (!seat || !seat->predefined() || !seat->has_meetinfo()) return reply;
    // The seat carries the title from when it was made; this replaces it with the one in the
    // meeting row, so a renamed meeting shows its current name.
    seat->set_meettitle(seat->meetinfo().title());
    if (seat->meetinfo().isdelete()) {
        reply.set_status("MeetIsDelete");
        return reply;
    }
    if (liveAndFull(seat->meetinfo().id())) {
        LOG("UserCountLimit : ", seat->meetinfo().id());
        reply.set_status("UserCountLimit");
        return reply;
    }
    // The seat goes to the client with its meeting inside, so both passwords must be gone before
    // it is moved into the reply.
    seat->mutable_meetinfo()->clear_userpass();
    seat->mutable_meetinfo()->clear_adminpass();
    reply.set_status("ok");
    *reply.mutable_participant() = std::move(*seat);
    return reply;
}

main::ParticipantListResponse ParticipantList(const std::string& data,
                                              const main::PanelUser& caller) {
    LOG("get ParticipantList : ", DescribeAccount(caller));
    main::ParticipantListResponse reply;
    reply.set_status("no");
    main::ParticipantListRequest request;
    if (!DecodeRequest(data, request)) return reply;
    // Role 0 must narrow the list to what it owns. With meetid 5, meeting 5 has to belong to the
    // caller; with meetid 0, paneluserid has to be the caller's own id, and an empty one or "all"
    // gets "no". Other roles skip these checks.
    if (caller.role() == 0) {
        if (request.meetid() != 0) {
            auto meet = ReadMeetInfo(request.meetid());
            if (!meet || meet->ownerid() != caller.id()) return reply;
        } else if (request.paneluserid().empty() || request.paneluserid() == "all" ||
                   request.paneluserid() != caller.id()) {
            return reply;
        }
    }
    // Works on the request itself, so it must run before the sort fields are read for the query.
    DefaultSort(request);
    auto list = sqldb::ParticipantList(request.page(), request.meetid(), request.paneluserid(),
                                       request.sortby(), request.sortdir(), request.size());
    if (!list) return reply;
    reply.set_status("ok");
    // The count is the total reported by the query, not the number of rows added below.
    reply.set_count(list->total);
    for (auto& seat : list->rows) *reply.add_data() = std::move(seat);
    return reply;
}

std::variant<getTokenResult, ApiBadResponse> getToken(const std::string& data) {
    LOG("get token req");
    auto request = DecodeGetTokenRequest(data);
    if (!request) return ApiBadResponse::BadRequest();
    // The meeting id is passed on as text and is not looked up here. Each call takes a new id for
    // the holder, so two requests with the same name do not share one.
    auto issued = token::GetJoinToken(std::to_string(request->ID), utils::NewId(), request->Name);
    if (!issued) {
        LOG("error in get token");
        return ApiBadResponse::BadRequest();
    }
    return getTokenResult{"ok", *issued};
}

}  // namespace webserver
