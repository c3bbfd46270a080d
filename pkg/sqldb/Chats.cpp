/*
 * Stores, edits, marks as deleted and lists chat messages through the shared record helpers. Both
 * list functions call FlushChatWriter before they query, so the query sees what that flush has
 * written. Deletion sets IsDelete and keeps the row: GetChatList then leaves the message out,
 * while ChatListApi has no such filter and still returns it.
 */
#include "pkg/sqldb/Access.hpp"
#include "pkg/sqldb/ChatWriter.hpp"
#include "pkg/sqldb/Queries.hpp"

namespace sqldb {

namespace {
// A meeting brought into memory carries at most this many stored messages.
constexpr int64_t kChatLoadLimit = 400;
}  // namespace

Result<void> AddChat(main::Chat& chat) {
    return insertRecord(chat);
}

Result<void> AddChats(std::vector<main::Chat>& chats) {
    if (chats.empty()) return {};
    auto database = GetDb();
    if (!database) return std::unexpected(database.error());
    // The pointers refer to the caller's elements, so chats must not be resized before insertAll
    // returns.
    std::vector<google::protobuf::Message*> rows;
    rows.reserve(chats.size());
    for (auto& chat : chats) rows.push_back(&chat);
    auto done = (*database)->insertAll(rows);
    if (!done) LOG(done.error());
    return done;
}

Result<void> EditChat(main::Chat& chat) {
    auto done = saveRecord(chat);
    if (done) LOG("edit to chat db : ", chat.id());
    return done;
}

void DeleteChat(const std::string& id) {
    (void)MarkChatDeleted(id);
}

Result<void> MarkChatDeleted(const std::string& id) {
    auto changed =
        updateRecords<main::Chat>({{"IsDelete", true}}, Filters().text("ID", id).conditions());
    if (!changed) return std::unexpected(changed.error());
    LOG("delete chat : ", id);
    return {};
}

Result<std::vector<main::Chat>> GetChatList(int32_t meetID) {
    FlushChatWriter();
    db::Query query;
    query.where = Filters().number("MeetId", meetID).always("IsDelete", false).conditions();
    // Newest first, so when a meeting has 1000 messages the limit of 400 keeps the latest ones,
    // and they come back in descending time.
    query.orderBy = {{"InsertTime", true}};
    query.window.limit = kChatLoadLimit;
    auto rows = findRecords<main::Chat>(query);
    if (rows) LOG("load chat list from db : count is : ", rows->size());
    return rows;
}

Result<ListResult<main::Chat>> ChatListApi(int32_t page, int32_t meetID, const std::string& sortBy,
                                           const std::string& sortDir, int32_t size) {
    FlushChatWriter();
    const auto where = Filters().number("MeetId", meetID).conditions();
    return PagedList<main::Chat>({page, size, sortBy, sortDir}, where, where);
}

}  // namespace sqldb
