// Reports for the panel (chat, connections, recordings) and the front end's
// build check. An ordinary account sees only what belongs to meetings it owns;
// a refused request reads nothing from the list tables.
#include <iostream>

#include "pkg/Config/Config.hpp"
#include "pkg/logger/Log.hpp"
#include "pkg/sqldb/Queries.hpp"
#include "pkg/webserver/ApiOperations.hpp"
#include "pkg/webserver/ApiSupport.hpp"

namespace webserver {

namespace {

// False both when the meeting cannot be read and when it belongs to someone else, so a caller
// cannot tell the two apart.
bool ownsMeeting(const main::PanelUser& caller, int32_t meetId) {
    auto meet = ReadMeetInfo(meetId);
    return meet && meet->ownerid() == caller.id();
}

// Requests for another account's rows are reported on standard output, not in the log.
void reportOnStdout(std::string_view label, const std::string& requested,
                    const std::string& callerId) {
    std::cout << logger::join(label, requested, callerId) + "\n" << std::flush;
}

}  // namespace

// The status starts as "no" and turns to "ok" only after the query has succeeded, so each early
// return is a complete refusal.
main::ChatListResponse ChatList(const std::string& data, const main::PanelUser& caller) {
    LOG("get ChatList api : ", DescribeAccount(caller));
    main::ChatListResponse reply;
    reply.set_status("no");
    main::ChatListRequest request;
    if (!DecodeRequest(data, request)) return reply;
    // Role 0 must name a meeting it owns. The test for 0 comes first and spares the lookup when no
    // meeting was given; other roles skip the check altogether.
    if (caller.role() == 0 && (request.meetid() == 0 || !ownsMeeting(caller, request.meetid())))
        return reply;
    DefaultSort(request);
    auto list = sqldb::ChatListApi(request.page(), request.meetid(), request.sortby(),
                                   request.sortdir(), request.size());
    if (!list) return reply;
    reply.set_status("ok");
    // The count is the total reported by the query, set apart from the rows added below it.
    reply.set_count(list->total);
    for (auto& chat : list->rows) *reply.add_data() = std::move(chat);
    return reply;
}

// Role 0 has two ways in: name a meeting it owns, or name no meeting and give its own id as
// paneluserid. Other roles may leave both open.
main::ConnectionListResponse connectionList(const std::string& data,
                                            const main::PanelUser& caller) {
    LOG("get connectionList : ", DescribeAccount(caller));
    main::ConnectionListResponse reply;
    reply.set_status("no");
    main::ConnectionListRequest request;
    if (!DecodeRequest(data, request)) return reply;
    if (caller.role() == 0) {
        if (request.meetid() != 0) {
            // With a meeting given, its owner alone decides; paneluserid plays no part in the
            // check but still goes to the query.
            if (!ownsMeeting(caller, request.meetid())) return reply;
        } else {
            const std::string& owner = request.paneluserid();
            // No owner or "all" would ask for everybody's rows, so it is refused quietly. Only
            // naming a different account is reported on standard output.
            if (owner.empty() || owner == "all") return reply;
            if (owner != caller.id()) {
                reportOnStdout("....................... ", owner, caller.id());
                return reply;
            }
        }
    }
    DefaultSort(request);
    // "all" lists both open and closed connections, like no status at all.
    const std::string status = request.status() == "all" ? std::string() : request.status();
    auto list =
        sqldb::ConnectionList(status, request.page(), request.meetid(), request.paneluserid(),
                              request.sortby(), request.size(), request.sortdir());
    if (!list) return reply;
    reply.set_status("ok");
    reply.set_count(list->total);
    for (auto& connection : list->rows) *reply.add_data() = std::move(connection);
    return reply;
}

// Follows the same access rules as connectionList but tells the caller more: "noAccessError" means
// the rows belong to others or no owner was named, while "no" stands for an unreadable request, a
// meeting that could not be read or a failed query.
main::RecordFileListResponse recordFileList(const std::string& data,
                                            const main::PanelUser& caller) {
    LOG("get connectionList : ", DescribeAccount(caller));
    main::RecordFileListResponse reply;
    reply.set_status("no");
    main::RecordFileListRequest request;
    if (!DecodeRequest(data, request)) return reply;
    if (caller.role() == 0) {
        if (request.meetid() != 0) {
            // Reads the meeting directly instead of through ownsMeeting, because a meeting that
            // cannot be read and one owned by another account get different statuses here.
            auto meet = ReadMeetInfo(request.meetid());
            if (!meet) return reply;
            if (meet->ownerid() != caller.id()) {
                reply.set_status("noAccessError");
                return reply;
            }
        } else {
            const std::string& owner = request.paneluserid();
            if (owner.empty() || owner == "all") {
                reply.set_status("noAccessError");
                return reply;
            }
            if (owner != caller.id()) {
                reportOnStdout("permission error in api get record file list ", owner, caller.id());
                reply.set_status("noAccessError");
                return reply;
            }
        }
    }
    // Must come before the query, which takes the sort key and direction from the request.
    DefaultSort(request);
    auto list = sqldb::RecordFileList(request.page(), request.meetid(), request.paneluserid(),
                                      request.sortby(), request.sortdir(), request.size());
    if (!list) return reply;
    reply.set_status("ok");
    reply.set_count(list->total);
    for (auto& item : list->rows) *reply.add_data() = std::move(item);
    return reply;
}

// The version sent is only decoded, not compared: any readable request gets "ok" and the
// configured version. An object without Version is readable too, whereas empty text is not JSON
// and gives "no" with 0.
clientBuildVersionResponse getClientBuildVersion(const std::string& data) {
    if (!DecodeClientBuildVersionRequest(data)) return clientBuildVersionResponse{"no", 0};
    return clientBuildVersionResponse{"ok", Config::Get().Client_build_version};
}

}  // namespace webserver
