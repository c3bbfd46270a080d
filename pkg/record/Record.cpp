/*
 * Carries a moderator's recording request from the meeting to the recording service. Parse filters
 * the message and passes it to Start or Stop; Start stores a new recorder seat, sends its join key
 * in the start call and books the recording once the reply says ok. The booking carries the seat's
 * id, by which UserDisconnect closes it later. Nothing is kept in memory between these steps: the
 * stored rows connect them.
 */
#include "pkg/record/Record.hpp"

#include <ctime>

#include "pkg/Config/Config.hpp"
#include "pkg/logger/Log.hpp"
#include "pkg/meeting/Background.hpp"
#include "pkg/meeting/Meeting.hpp"
#include "pkg/meeting/User.hpp"
#include "pkg/record/Print.hpp"
#include "pkg/record/Records.hpp"
#include "pkg/record/Send.hpp"
#include "pkg/record/TimeStamp.hpp"
#include "pkg/sqldb/Queries.hpp"
#include "pkg/utils/MaskedRecord.hpp"
#include "pkg/utils/UniqueId.hpp"

namespace record {

namespace {

bool knownType(const std::string& type) {
    return type == "record" || type == "stream" || type == "both";
}

// The request for a log line, its stream address cut to the host.
std::string describeRequest(const main::RecorderRequest& request) {
    main::RecorderRequest shown = request;
    shown.set_rtmpurl(MaskedStreamUrl(request.rtmpurl()));
    return utils::MaskedRecord(shown);
}

int64_t unixNow() {
    return static_cast<int64_t>(std::time(nullptr));
}

}  // namespace

main::UserRoom NewRecorderSeat(int32_t meetId, const std::string& title, const std::string& ownerId,
                               const std::string& type, int64_t now) {
    main::UserRoom seat;
    seat.set_meetinfoid(meetId);
    seat.set_username(type);
    seat.set_joinrole(0);
    seat.set_meettitle(title);
    // Start copies this id into the booking and UserDisconnect closes the booking by it, while pid
    // is the key sent to the service.
    seat.set_id(utils::NewId());
    seat.set_pid(utils::NewSecretId());
    seat.set_isdelete(0);
    seat.set_insertdate(now);
    seat.set_ishidden(false);
    seat.set_predefined(true);
    seat.set_block(false);
    seat.set_paneluserid(ownerId);
    seat.set_isrecorder(true);
    seat.set_recordtype(type);
    return seat;
}

void Parse(const meeting::ClientMessage& message) {
    // These checks drop the message silently, ahead of the first log line; the null checks lead
    // because the later ones dereference what they test.
    if (!message.Meet || !message.User || !message.User->Participant || !message.Request) return;
    if (message.User->Participant->role() == 0) return;
    if (!message.Meet->RecorderState.enable()) return;
    if (!message.Request->has_recorderrequest()) return;
    const auto& request = message.Request->recorderrequest();
    LOG("get record req ", describeRequest(request));
    if (request.action() == "stop") {
        Stop(message.Meet->ID);
    } else if (request.action() == "start") {
        Start(message, request);
    } else {
        LOG("error in Parse record req ", describeRequest(request));
    }
}

void Start(const meeting::ClientMessage& message, const main::RecorderRequest& request) {
    const auto& meet = message.Meet;
    if (!meet->RecorderState.enable()) return;
    if (!knownType(request.type())) {
        LOG("error in record type ", request.type());
        return;
    }
    const auto info = meet->GetInfo();
    main::UserRoom seat =
        NewRecorderSeat(meet->ID, info ? info->title() : std::string(),
                        info ? info->ownerid() : std::string(), request.type(), unixNow());
    LOG("new recorder user :: ", utils::MaskedRecord(seat));
    // Stored before the start call, so a seat that could not be saved ends the attempt before its
    // pid reaches the service.
    if (auto stored = sqldb::AddParticipant(seat); !stored) {
        LOG("error in add recorder user to db");
        return;
    }

    const auto& settings = Config::Get().Recorder;
    // Filled by position, so the order must stay that of StartRecordRequest: five of the six
    // fields are strings, and swapping two would still compile.
    StartRecordRequest start{seat.pid(),
                             meet->ID,
                             request.rtmpurl(),
                             request.type(),
                             RecordFileName(meet->ID, TimeStamp()),
                             settings.HostApiSecret};
    const auto body = SendRequest(settings.Host + "/start", ToJson(start));
    // A failed call and a status other than "200 OK" both reach the decoder as empty text, so
    // neither leads to a booking.
    const auto response = DecodeStopRecordResponse(body.value_or(std::string()));
    if (!response) {
        PrintLine(response.error());
        return;
    }
    if (response->Status != "ok") return;

    main::RecordDbItem booking;
    booking.set_meetid(meet->ID);
    booking.set_filename(start.FileName);
    booking.set_inserttime(unixNow());
    booking.set_isdelete(false);
    booking.set_duration(0);
    booking.set_userid(seat.id());
    booking.set_paneluserid(seat.paneluserid());
    booking.set_type(request.type());
    // The task holds its own copy of the booking, because Start may have returned before the row
    // is written.
    meeting::Go([booking]() mutable {
        if (auto stored = sqldb::AddRecord(booking); !stored)
            LOG("error in add record item to db :: meet ", booking.meetid(), stored.error());
    });
}

// Leaves the booking alone: UserDisconnect closes it when the recorder's connection ends. The
// result is dropped because SendRequest has already reported a failure.
void Stop(int32_t meetId) {
    const auto& settings = Config::Get().Recorder;
    (void)SendRequest(settings.Host + "/stop",
                      ToJson(StopRecordRequest{meetId, settings.HostApiSecret}));
}

void UserDisconnect(const meeting::UserPtr& user) {
    if (!user || !user->UserRoom) return;
    const auto meet = user->GetMeet();
    // When the meeting is already gone, the seat's own record still gives its id.
    const int32_t meetId = meet ? meet->ID : user->UserRoom->meetinfoid();
    // The booking closes now, whatever the service takes to answer: its
    // duration ends when the recorder left.
    meeting::Go([meetId] { Stop(meetId); });
    if (auto closed = sqldb::CompletedRecordItem(user->UserRoom->id()); !closed)
        LOG("error in complete record item :: meet ", meetId, closed.error());
}

}  // namespace record
