#pragma once
// One chat list of a live meeting (the public one, or one participant's
// private one): messages by chat id, holding at most the newest `limit` of
// them, the same number a meeting loads from the database. A meeting that
// chats for hours would otherwise grow without end, and every joining
// participant would be sent all of it.
//
// The list may also hold a rendering of its whole content (the encoded chat
// list of a join snapshot), shared by every join until the list changes.
// Every change through this interface drops it; a record changed in place
// must be announced with MarkChanged.
//
// Not thread-safe: the meeting's lock guards it.
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "dto/model.pb.h"

namespace meeting {

using ChatPtr = std::shared_ptr<main::Chat>;

class ChatHistory {
  public:
    using Map = std::map<std::string, ChatPtr>;
    using iterator = Map::iterator;
    using const_iterator = Map::const_iterator;

    static constexpr size_t kDefaultLimit = 400;

    explicit ChatHistory(size_t limit = kDefaultLimit) : limit_(limit == 0 ? 1 : limit) {}

    // Files the message under its id (replacing a record of the same id).
    // Beyond the limit, the message filed earliest leaves.
    void Put(ChatPtr chat);

    iterator find(const std::string& id) { return items_.find(id); }
    const_iterator find(const std::string& id) const { return items_.find(id); }
    bool contains(const std::string& id) const { return items_.contains(id); }
    const ChatPtr& at(const std::string& id) const { return items_.at(id); }
    iterator erase(iterator it);
    size_t erase(const std::string& id);

    iterator begin() { return items_.begin(); }
    iterator end() { return items_.end(); }
    const_iterator begin() const { return items_.begin(); }
    const_iterator end() const { return items_.end(); }
    size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    size_t limit() const { return limit_; }

    // A filed record was changed in place (an edit): the rendering is stale.
    void MarkChanged() { rendering_.reset(); }

    // The rendering kept since the last change; null when there is none.
    std::shared_ptr<const std::string> Rendering() const { return rendering_; }
    void KeepRendering(std::shared_ptr<const std::string> rendering) {
        rendering_ = std::move(rendering);
    }

  private:
    void forgetStaleOrder();

    size_t limit_;
    Map items_;
    // Ids in filing order, oldest first. Ids erased from items_ stay here until
    // they reach the front or the queue is compacted.
    std::deque<std::string> order_;
    std::shared_ptr<const std::string> rendering_;
};

}  // namespace meeting
