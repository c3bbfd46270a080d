/*
 * Sorts chat records into the public or private lists, skipping null ones.
 */
#include "pkg/meeting/ChatMaps.hpp"

namespace meeting {

void AddChatToMaps(ChatMap& publicList, PrivateChatMap& privateLists,
                   const std::vector<ChatPtr>& chats) {
    for (const auto& chat : chats) {
        if (!chat) continue;
        if (!chat->is_private()) {
            publicList.Put(chat);
            continue;
        }
        privateLists[chat->user_id()].Put(chat);
        // Both lists share one record, so an in-place edit shows in both.
        privateLists[chat->to_user_id()].Put(chat);
    }
}

}  // namespace meeting
