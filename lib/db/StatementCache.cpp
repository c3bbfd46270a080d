#include "lib/db/StatementCache.hpp"

namespace db {

StatementCache::Entry* StatementCache::find(const std::string& key) {
    auto found = entries_.find(key);
    return found == entries_.end() ? nullptr : found->second.get();
}

StatementCache::Entry& StatementCache::add(const std::string& key, std::unique_ptr<Entry> entry) {
    // Starting over when full is cheaper than tracking use, and the statements
    // in steady use come back at once.
    if (entries_.size() >= kCapacity) entries_.clear();
    auto& slot = entries_[key];
    slot = std::move(entry);
    return *slot;
}

void StatementCache::drop(const std::string& key) {
    entries_.erase(key);
}

void StatementCache::clear() {
    entries_.clear();
}

}  // namespace db
