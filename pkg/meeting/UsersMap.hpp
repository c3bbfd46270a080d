#pragma once
// The connected users of a meeting: a copy-on-write map. Readers take a
// snapshot without any lock and iterate it while writers carry on; writers
// serialise among themselves on a small lock of their own, never the meeting's.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "pkg/meeting/Types.hpp"

namespace meeting {

class UsersMap {
  public:
    using Map = std::unordered_map<std::string, UserPtr>;

    UsersMap() : map_(std::make_shared<const Map>()) {}
    UsersMap(const UsersMap&) = delete;
    UsersMap& operator=(const UsersMap&) = delete;

    // Stores user under id, replacing an entry of that id. True when there
    // was none (the caller's count grows exactly then).
    bool Store(const std::string& id, UserPtr user) {
        std::lock_guard lock(writers_);
        auto next = std::make_shared<Map>(*map_.load());
        const bool inserted = !next->contains(id);
        (*next)[id] = std::move(user);
        map_.store(std::move(next));
        return inserted;
    }

    // Removes the entry of id when present and, if given, when `expected` is
    // the user stored there. True when an entry was removed.
    bool Remove(const std::string& id, const UserPtr& expected = nullptr) {
        std::lock_guard lock(writers_);
        auto current = map_.load();
        const auto it = current->find(id);
        if (it == current->end()) return false;
        if (expected && it->second != expected) return false;
        auto next = std::make_shared<Map>(*current);
        next->erase(id);
        map_.store(std::move(next));
        return true;
    }

    UserPtr Load(const std::string& id) const {
        auto current = map_.load();
        const auto it = current->find(id);
        return it == current->end() ? nullptr : it->second;
    }

    // A consistent set of entries as of now; later changes do not touch it.
    std::shared_ptr<const Map> Snapshot() const { return map_.load(); }
    size_t Size() const { return map_.load()->size(); }

  private:
    std::atomic<std::shared_ptr<const Map>> map_;
    std::mutex writers_;
};

}  // namespace meeting
