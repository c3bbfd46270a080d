// The chat operations of a meeting.
#include "pkg/meeting/ChatMaps.hpp"
#include "pkg/meeting/Meeting.hpp"

namespace meeting {

void Meeting::AddChat(ChatPtr chat) {
    std::lock_guard lock(Mu);
    AddChatToMaps(ChatList, PrivateChatList, {std::move(chat)});
}

std::optional<main::Chat> Meeting::EditChat(const main::Chat& which, const std::string& senderId,
                                            std::string text) {
    std::lock_guard lock(Mu);
    ChatMap* list = nullptr;
    if (which.is_private()) {
        const auto own = PrivateChatList.find(senderId);
        if (own != PrivateChatList.end()) list = &own->second;
    } else {
        list = &ChatList;
    }
    if (!list) return std::nullopt;
    const auto it = list->find(which.id());
    if (it == list->end() || !it->second || it->second->user_id() != senderId) return std::nullopt;
    it->second->set_text(std::move(text));
    main::Chat edited = *it->second;
    // The record is shared by every list that holds it.
    if (edited.is_private()) {
        for (const std::string* id : {&edited.user_id(), &edited.to_user_id()})
            if (const auto holder = PrivateChatList.find(*id); holder != PrivateChatList.end())
                holder->second.MarkChanged();
    } else {
        list->MarkChanged();
    }
    return edited;
}

std::optional<main::Chat> Meeting::DeleteChat(const main::Chat& which, const std::string& byId,
                                              bool mayDeleteAny) {
    const auto allowed = [&](const ChatPtr& chat) {
        return chat && (chat->user_id() == byId || mayDeleteAny);
    };
    std::lock_guard lock(Mu);
    if (!which.is_private()) {
        const auto it = ChatList.find(which.id());
        if (it == ChatList.end() || !allowed(it->second)) return std::nullopt;
        main::Chat removed = *it->second;
        ChatList.erase(it);
        return removed;
    }
    const auto own = PrivateChatList.find(byId);
    if (own == PrivateChatList.end()) return std::nullopt;
    const auto it = own->second.find(which.id());
    if (it == own->second.end() || !allowed(it->second)) return std::nullopt;
    main::Chat removed = *it->second;
    own->second.erase(it);
    const auto other = PrivateChatList.find(which.to_user_id());
    if (other != PrivateChatList.end()) {
        const auto copy = other->second.find(which.id());
        if (copy != other->second.end() && allowed(copy->second)) other->second.erase(copy);
    }
    return removed;
}

}  // namespace meeting
