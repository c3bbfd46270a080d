// Meeting administration: create, edit, delete, describe and list meetings.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "pkg/Config/Config.hpp"
#include "pkg/MeetService/MeetStore.hpp"
#include "pkg/logger/Log.hpp"
#include "pkg/meeting/Background.hpp"
#include "pkg/parser/Parser.hpp"
#include "pkg/sqldb/Queries.hpp"
#include "pkg/webserver/ApiOperations.hpp"
#include "pkg/webserver/ApiSupport.hpp"
#include "pkg/webserver/ApiText.hpp"

namespace webserver {

namespace {

constexpr std::size_t kTitleLength = 50;
constexpr std::size_t kMeetPassLength = 20;
constexpr int32_t kDefaultUserCount = 3;

std::string roomUrl(int32_t id) {
    return "/room/" + std::to_string(id);
}

// Files left under a meeting id by an earlier database (a reset one) must not
// show up in the new meeting.
void removeMeetFiles(int32_t id) {
    // The id is captured by value, so the task does not depend on this call still running. With
    // the error_code overload a failed removal is reported there rather than thrown, and a
    // directory that does not exist is no error.
    meeting::Go([id] {
        std::error_code ignored;
        std::filesystem::remove_all(std::filesystem::path("./up/meetfile") / std::to_string(id),
                                    ignored);
    });
}

// Live meetings with somebody online, optionally only those of one owner.
main::ActiveMeetsResponse activeMeets(const std::string* ownerId) {
    main::ActiveMeetsResponse reply;
    for (const auto& meet : MeetService::Store().LiveMeetings()) {
        if (!meet) continue;
        // Both reads are atomic: the meeting's lock is not needed.
        const int32_t online = meet->OnlineUserCount.load();
        // The count was read once into a local, so the number tested here is the number reported,
        // even if somebody joins or leaves meanwhile.
        if (online <= 0) continue;
        const auto info = meet->GetInfo();
        // A meeting without a definition has no known owner: it is left out of an owner's list,
        // but appears in the unfiltered one without a title.
        if (ownerId && (!info || info->ownerid() != *ownerId)) continue;
        auto* item = reply.add_data();
        item->set_id(meet->ID);
        item->set_onlineusercount(online);
        if (info) item->set_title(info->title());
    }
    reply.set_status("ok");
    return reply;
}

}  // namespace

void PrepareMeetFields(main::CreateMeetRequest& request) {
    request.set_title(CutAndTrim(request.title(), kTitleLength));
    // The default is set before the cap, so it obeys the cap too: with a limit of 2, a request for
    // 0 becomes 3 and then 2.
    if (request.usercount() == 0) request.set_usercount(kDefaultUserCount);
    const int32_t most = Config::Get().Max_user_count_in_room;
    if (request.usercount() > most) request.set_usercount(most);
    request.set_adminpass(CutAndTrim(request.adminpass(), kMeetPassLength));
    request.set_userpass(CutAndTrim(request.userpass(), kMeetPassLength));
}

main::CreateMeetResponse HandleCreateMeet(const std::string& data) {
    main::CreateMeetResponse reply;
    main::CreateMeetRequest request;
    if (!DecodeRequest(data, request)) {
        reply.set_status("badRequest");
        return reply;
    }
    // This must come before the title test below, so that a title of white space only is already
    // empty there and is refused.
    PrepareMeetFields(request);

    // Stays "error" when the title is empty and is replaced by the database message when the
    // insert fails. It goes to the log only; the client gets a fixed text.
    std::string failure = "error";
    if (!request.title().empty()) {
        main::MeetInfo meet;
        meet.set_userpass(request.userpass());
        meet.set_userneedpass(request.userneedpass());
        meet.set_adminneedpass(request.adminneedpass());
        meet.set_adminpass(request.adminpass());
        meet.set_title(request.title());
        meet.set_usercount(request.usercount());
        meet.set_ownerid(request.ownerid());
        meet.set_recordenable(request.recordenable());
        meet.set_insertdate(NowUnix());
        // Nothing here sets an id, yet the reply, the URL and the file removal all read it from
        // meet afterwards: the insert has to fill it in.
        auto stored = sqldb::AddMeetInfo(meet);
        if (stored) {
            reply.set_status("ok");
            reply.set_id(meet.id());
            reply.set_title(meet.title());
            reply.set_url(roomUrl(meet.id()));
            removeMeetFiles(meet.id());
            return reply;
        }
        failure = stored.error().message;
    }
    LOG("create api : error in save file : ", failure);
    reply.set_status("error");
    reply.set_message("error in create room");
    return reply;
}

// The reply starts as badRequest, so each early return gives that status. A meeting that cannot be
// read and one the caller may not act on get the same answer, which does not tell the caller that
// the id exists.
main::CreateMeetResponse HandleEditMeet(const std::string& data, const main::PanelUser& caller) {
    main::CreateMeetResponse reply;
    reply.set_status("badRequest");
    main::CreateMeetRequest request;
    if (!DecodeRequest(data, request)) return reply;
    auto meet = ReadMeetInfo(request.id());
    if (!meet || !OwnerRule(caller, *meet)) return reply;
    // Tests the title as sent: an empty one is a badRequest, while one that only becomes empty
    // once prepared gets "error" below.
    if (request.title().empty()) return reply;

    PrepareMeetFields(request);
    // A title of white space only is empty once prepared: refused as CreateMeet refuses it.
    if (request.title().empty()) {
        LOG("edit meet  api : error in save meet info : ", "error");
        reply.set_status("error");
        reply.set_message("error in edit room");
        return reply;
    }
    // Only these six fields are taken from the request. The owner, the insert date and the record
    // setting keep their stored values, because the record read above is what gets written back.
    meet->set_userpass(request.userpass());
    meet->set_userneedpass(request.userneedpass());
    meet->set_adminneedpass(request.adminneedpass());
    meet->set_adminpass(request.adminpass());
    meet->set_title(request.title());
    meet->set_usercount(request.usercount());
    // The database is written first and the live meeting updated after it, so a failed write
    // leaves the live meeting with its previous definition.
    if (auto saved = sqldb::EditMeetInfo(*meet); !saved) {
        LOG("edit meet  api : error in save meet info : ", saved.error().message);
        reply.set_status("error");
        reply.set_message("error in edit room");
        return reply;
    }
    // The next joins of a live meeting see the new passwords, title and limit at once.
    if (auto live = MeetService::GET(meet->id()))
        (*live)->SetInfo(std::make_shared<const main::MeetInfo>(*meet));

    reply.set_status("ok");
    reply.set_id(meet->id());
    reply.set_title(meet->title());
    reply.set_url(roomUrl(meet->id()));
    return reply;
}

std::variant<deleteMeetResult, ApiBadResponse> deleteMeet(const std::string& data,
                                                          const main::PanelUser& caller) {
    LOG("delete meet request : ", data);
    auto request = DecodeDeleteMeetRequest(data);
    if (!request) return ApiBadResponse::BadRequest();
    // Tested before the meeting is read and before the owner rule, so the demo meeting is refused
    // to administrators as well.
    if (request->ID == Config::Get().Demo_meet_id)
        return deleteMeetResult{"no", "cant delete demo meet"};

    auto meet = ReadMeetInfo(request->ID);
    if (!meet || !OwnerRule(caller, *meet)) return ApiBadResponse::BadRequest();

    // The branch returns in either case, so the isdelete mark further down is set only when no
    // live meeting has this id.
    if (auto live = MeetService::GET(request->ID)) {
        // A live meeting that has already ended is on its way out: ending it
        // again would move its status backwards and repeat the End notice.
        if ((*live)->GetStatus() == "run") parser::EndMeet(*live);
        return deleteMeetResult{"ok", ""};
    }
    // The record is kept and only marked; meetInfoOf then answers MeetIsDelete for it instead of
    // notExist.
    meet->set_isdelete(true);
    if (!sqldb::EditMeetInfo(*meet)) return ApiBadResponse::BadRequest();
    return deleteMeetResult{"ok", ""};
}

namespace {

// GetMeetInfo once the request is read and logged; `live` is the live meeting
// of that id, or null when the meeting is not live.
main::MeetInfoResponse meetInfoOf(int32_t id, const meeting::MeetingPtr& live) {
    main::MeetInfoResponse reply;
    std::shared_ptr<const main::MeetInfo> info;
    if (live) {
        // The seat limit is tested before the definition is looked at, so a full meeting answers
        // UserCountLimit with no id, title or password flags.
        if (!live->AllowAddUser()) {
            LOG("UserCountLimit : ", id);
            reply.set_status("UserCountLimit");
            return reply;
        }
        info = live->GetInfo();
    }
    // Reached with no definition in two cases: the meeting is not live, or it is live but carries
    // none. Both need the database read, which may wait; GetMeetInfoIfLive rules both out before
    // it calls this method.
    if (!info) {
        auto stored = ReadMeetInfo(id);
        if (!stored) {
            LOG("meet notExist api : ", id);
            reply.set_status("notExist");
            return reply;
        }
        // The stored record is moved into the same shared type a live meeting hands out, so the
        // code below serves both sources.
        info = std::make_shared<const main::MeetInfo>(std::move(*stored));
    }
    if (info->isdelete()) {
        reply.set_status("MeetIsDelete");
        return reply;
    }
    reply.set_status("ok");
    // Only the flags saying whether a password is needed go out, never the passwords: GetMeetInfo
    // has no caller to check.
    reply.set_id(info->id());
    reply.set_userneedpass(info->userneedpass());
    reply.set_adminneedpass(info->adminneedpass());
    reply.set_title(info->title());
    return reply;
}

}  // namespace

std::variant<main::MeetInfoResponse, ApiBadResponse> GetMeetInfo(const std::string& data) {
    main::MeetInfoRequest request;
    if (!DecodeRequest(data, request)) return ApiBadResponse::BadRequest();
    const int32_t id = request.id();
    LOG("meet info request : ", id);
    // GET gives an optional-like result, which is turned into the plain pointer, null when not
    // live, that meetInfoOf expects.
    auto live = MeetService::GET(id);
    return meetInfoOf(id, live ? *live : nullptr);
}

// Nothing is an instruction to the caller to use GetMeetInfo, not an answer about the meeting: a
// lock held at this moment gives the same result as a meeting that is not live.
std::optional<main::MeetInfoResponse> GetMeetInfoIfLive(int32_t id) {
    auto live = MeetService::Store().GetWithoutWaiting(id);
    // Not live, or live but without a definition: the stored one is needed.
    if (!live || !live->GetInfo()) return std::nullopt;
    // Logged only once the answer is certain to be given here. A request passed on is logged by
    // GetMeetInfo, so it does not appear twice.
    LOG("meet info request : ", id);
    return meetInfoOf(id, live);
}

// Works from the stored definition alone, so unlike GetMeetInfo it applies no seat limit, and a
// meeting marked as deleted is still described, with its mark in the full record.
std::variant<main::MeetInfoResponse, ApiBadResponse> GetMeetFullInfo(
    const std::string& data, const main::PanelUser& caller) {
    main::MeetInfoRequest request;
    if (!DecodeRequest(data, request)) return ApiBadResponse::BadRequest();
    const int32_t id = request.id();
    LOG("meet full info request : ", id);

    main::MeetInfoResponse reply;
    auto meet = ReadMeetInfo(id);
    if (!meet) {
        LOG("meet notExist api : ", id);
        reply.set_status("notExist");
        return reply;
    }
    // Not the owner: answered as if the meeting did not exist.
    if (!OwnerRule(caller, *meet)) {
        LOG("meet request perm error in api : ", id);
        reply.set_status("notExist");
        return reply;
    }
    reply.set_status("ok");
    // These fields must be copied before the record is moved into the reply below, since meet may
    // not be read after that. The full record includes the passwords, so the owner rule has to
    // pass first.
    reply.set_id(meet->id());
    reply.set_userneedpass(meet->userneedpass());
    reply.set_adminneedpass(meet->adminneedpass());
    reply.set_title(meet->title());
    *reply.mutable_info() = std::move(*meet);
    return reply;
}

main::MeetListResponse MeetList(const std::string& data, const main::PanelUser& caller) {
    LOG("get active  meet list request : ", DescribeAccount(caller));
    main::MeetListResponse reply;
    reply.set_status("no");
    main::MeetListRequest request;
    if (!DecodeRequest(data, request)) return reply;
    // A caller of role 0 has to name its own id as the owner; other roles may ask for any owner.
    if (caller.role() == 0 && request.ownerid() != caller.id()) return reply;
    // Changes the request in place, so it has to run before the sort fields are passed to the
    // query.
    DefaultSort(request);
    auto list = sqldb::MeetInfoList(request.ownerid(), request.page(), request.sortby(),
                                    request.sortdir(), request.size());
    if (!list) return reply;
    reply.set_status("ok");
    // The count is the query's total, not the number of rows added to this reply.
    reply.set_count(list->total);
    for (auto& meet : list->rows) *reply.add_data() = std::move(meet);
    return reply;
}

main::ActiveMeetsResponse ActiveMeets(const main::PanelUser& caller) {
    // The unfiltered list shows meetings of every owner, so role 0 gets "no" here and is served by
    // UserActiveMeets instead.
    if (caller.role() == 0) {
        main::ActiveMeetsResponse reply;
        reply.set_status("no");
        return reply;
    }
    return activeMeets(nullptr);
}

main::ActiveMeetsResponse UserActiveMeets(const main::PanelUser& caller) {
    // No role test is needed, as the filter keeps only the caller's own meetings, for an
    // administrator too. The pointer is used only during the call, while caller is still alive.
    return activeMeets(&caller.id());
}

}  // namespace webserver
