#pragma once
// Every read and write of the stored records outside start-up. Records are
// passed by reference; inserts write generated ids back into them. Filters
// follow the zero-value rule (a 0 or empty filter is not applied; "all" in an
// owner or account filter means no filter), except the two reads by access
// key, which match nothing for an empty key. First-row reads take the first
// row in key order and fail with "record not found" when nothing matches.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "dto/model.pb.h"
#include "dto/recorder.pb.h"
#include "lib/db/Error.hpp"
#include "pkg/sqldb/Paging.hpp"
#include "pkg/sqldb/records.pb.h"

namespace sqldb {

using db::Result;

// Meetings
Result<void> AddMeetInfo(main::MeetInfo& meet);
Result<void> EditMeetInfo(main::MeetInfo& meet);
Result<main::MeetInfo> GetMeetInfo(int32_t id);
Result<ListResult<main::MeetInfo>> MeetInfoList(const std::string& ownerID, int32_t page,
                                                const std::string& sortBy,
                                                const std::string& sortDir, int32_t size);

// Participant seats
Result<void> AddParticipant(main::UserRoom& seat);
// By join key, with the member MeetInfo filled from a LEFT OUTER JOIN.
Result<main::UserRoom> GetParticipant(const std::string& pid);
// Hidden seats are never listed but are counted in the total; sortBy "title" sorts by MeetTitle.
Result<ListResult<main::UserRoom>> ParticipantList(int32_t page, int32_t meetID,
                                                   const std::string& panelUserID,
                                                   const std::string& sortBy,
                                                   const std::string& sortDir, int32_t size);
Result<void> UpdateParticipant(main::UserRoom& seat);
// Role-0 seats of the meeting only; failures are logged.
void SetParticipantsPermission(int32_t meetID, const std::string& permissionText);

// Chat. These write at once; the live meeting queues its rows on the chat
// writer (ChatWriter.hpp) instead, which calls them.
Result<void> AddChat(main::Chat& chat);
// Every row in one transaction.
Result<void> AddChats(std::vector<main::Chat>& chats);
Result<void> EditChat(main::Chat& chat);
void DeleteChat(const std::string& id);
// DeleteChat with its outcome, for the chat writer's retries.
Result<void> MarkChatDeleted(const std::string& id);
// The newest 400 messages of the meeting that are not deleted, newest first.
// The two reads first wait for the rows queued on the chat writer.
Result<std::vector<main::Chat>> GetChatList(int32_t meetID);
Result<ListResult<main::Chat>> ChatListApi(int32_t page, int32_t meetID, const std::string& sortBy,
                                           const std::string& sortDir, int32_t size);

// Presentation files
struct FileList {
    std::map<int32_t, main::FileModel> Files;  // key 0 is the blank board entry
    int32_t LastFileID = 0;
};
Result<void> AddFile(main::FileModel& file);
Result<FileList> GetFileList(int32_t meetID);
// The blank board entry every meeting's file list starts with.
main::FileModel BlankBoardFile();

// Office files
Result<void> AddOfficeFile(main::OfficeFile& file);
Result<std::map<std::string, main::OfficeFile>> GetOfficeFileList(int32_t meetID);

// Panel accounts
Result<void> AddPanelUser(main::PanelUser& account);
Result<void> EditPanelUser(main::PanelUser& account);
Result<main::PanelUser> GetPanelUser(const std::string& userName);
Result<main::PanelUser> GetPanelUserByGuid(const std::string& guid);
Result<ListResult<main::PanelUser>> GetPanelUserList(int32_t page, const std::string& sortBy,
                                                     const std::string& sortDir, int32_t size);

// Connections
Result<void> AddConnection(main::Connection& connection);
Result<ListResult<main::Connection>> ConnectionList(const std::string& status, int32_t page,
                                                    int32_t meetID, const std::string& panelUserID,
                                                    const std::string& sortBy, int32_t size,
                                                    const std::string& sortDir);

// Recordings
Result<void> AddRecord(main::RecordDbItem& item);
// Marks the seat's recording finished: Completed 5, CompletedTime now, Duration since booking.
Result<void> CompletedRecordItem(const std::string& seatID);
Result<ListResult<main::RecordDbItem>> RecordFileList(int32_t page, int32_t meetID,
                                                      const std::string& panelUserID,
                                                      const std::string& sortBy,
                                                      const std::string& sortDir, int32_t size);

// Whiteboard documents, stored under "<meetID>_<fileID>_<docID>".
Result<void> AddDoc(ProfessionalDocDb& doc);
Result<ProfessionalDocDb> GetDoc(int32_t meetID, int64_t fileID, const std::string& docID);
std::string DocKey(int32_t meetID, int64_t fileID, const std::string& docID);

}  // namespace sqldb
