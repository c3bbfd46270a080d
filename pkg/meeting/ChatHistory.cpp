#include "pkg/meeting/ChatHistory.hpp"

namespace meeting {

void ChatHistory::Put(ChatPtr chat) {
    if (!chat) return;
    rendering_.reset();
    const auto [it, added] = items_.insert_or_assign(chat->id(), std::move(chat));
    if (!added) return;  // a replaced record keeps its place in the order
    order_.push_back(it->first);
    while (items_.size() > limit_ && !order_.empty()) {
        items_.erase(order_.front());  // nothing when it was erased already
        order_.pop_front();
    }
    forgetStaleOrder();
}

ChatHistory::iterator ChatHistory::erase(iterator it) {
    rendering_.reset();
    auto next = items_.erase(it);
    forgetStaleOrder();
    return next;
}

size_t ChatHistory::erase(const std::string& id) {
    const auto it = items_.find(id);
    if (it == items_.end()) return 0;
    erase(it);
    return 1;
}

// Erased ids would otherwise pile up in the order when messages are deleted
// more often than the oldest ones leave.
void ChatHistory::forgetStaleOrder() {
    if (order_.size() <= 2 * items_.size() + 16) return;
    std::deque<std::string> live;
    for (auto& id : order_)
        if (items_.contains(id)) live.push_back(std::move(id));
    order_.swap(live);
}

}  // namespace meeting
