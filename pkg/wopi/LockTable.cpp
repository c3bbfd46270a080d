/*
 * Keeps at most one lock per document and decides who may change it or save under it. Each public
 * method takes the mutex, asks heldLock for the lock still in force and compares ids, so a lapsed
 * lock is treated like none. Time comes from the caller, and outcomes carry copies of the lock id,
 * which stay valid after the mutex is released.
 */
#include "pkg/wopi/LockTable.hpp"

namespace wopi {

LockTable::Held* LockTable::heldLock(const std::string& document, Clock::time_point now) {
    const auto found = locks_.find(document);
    if (found == locks_.end()) return nullptr;
    // The end is exclusive: a lock taken at 10:00 is gone at exactly 10:30. The returned pointer
    // leads into the map, so it must not be used after the entry is erased or the mutex released.
    if (found->second.expires <= now) {
        locks_.erase(found);
        return nullptr;
    }
    return &found->second;
}

LockTable::Outcome LockTable::lock(const std::string& document, const std::string& lock,
                                   Clock::time_point now) {
    std::lock_guard guard(mu_);
    // Holding the same id is no conflict; the assignment below then just restarts the lifetime.
    if (Held* held = heldLock(document, now); held && held->lock != lock)
        return {false, held->lock};
    // Lapsed locks of other documents go too, so the table stays as large as
    // the documents open now.
    std::erase_if(locks_, [now](const auto& entry) { return entry.second.expires <= now; });
    locks_[document] = Held{lock, now + kLockLifetime};
    return {true, lock};
}

LockTable::Outcome LockTable::unlockAndRelock(const std::string& document,
                                              const std::string& oldLock, const std::string& lock,
                                              Clock::time_point now) {
    std::lock_guard guard(mu_);
    Held* held = heldLock(document, now);
    // Unlike LOCK, a swap needs an existing lock: if the old one lapsed, it is refused with an
    // empty `current` and nothing is taken.
    if (!held || held->lock != oldLock) return {false, held ? held->lock : std::string()};
    *held = Held{lock, now + kLockLifetime};
    return {true, lock};
}

LockTable::Outcome LockTable::unlock(const std::string& document, const std::string& lock,
                                     Clock::time_point now) {
    std::lock_guard guard(mu_);
    Held* held = heldLock(document, now);
    if (!held || held->lock != lock) return {false, held ? held->lock : std::string()};
    locks_.erase(document);
    return {true, {}};
}

LockTable::Outcome LockTable::refresh(const std::string& document, const std::string& lock,
                                      Clock::time_point now) {
    std::lock_guard guard(mu_);
    Held* held = heldLock(document, now);
    if (!held || held->lock != lock) return {false, held ? held->lock : std::string()};
    held->expires = now + kLockLifetime;
    return {true, lock};
}

std::string LockTable::current(const std::string& document, Clock::time_point now) {
    std::lock_guard guard(mu_);
    // Even this read may erase a lapsed entry, which is why the method is not const.
    const Held* held = heldLock(document, now);
    return held ? held->lock : std::string();
}

LockTable::Outcome LockTable::mayWrite(const std::string& document, const std::string& lock,
                                       Clock::time_point now) {
    std::lock_guard guard(mu_);
    const Held* held = heldLock(document, now);
    // A save without a lock id arrives as an empty string, which differs from a held id and so is
    // refused while the document is locked.
    if (held && held->lock != lock) return {false, held->lock};
    return {true, held ? held->lock : std::string()};
}

}  // namespace wopi
