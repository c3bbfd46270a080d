#pragma once
// The WOPI locks of the documents: which office session may save a document
// while it is open for editing. A lock is an opaque id the office server
// chooses; it lapses 30 minutes after it was taken or last refreshed, so a
// crashed session cannot keep a document locked. Held in memory: a restart
// frees every lock, which office servers take as a lapsed lock.
#include <chrono>
#include <map>
#include <mutex>
#include <string>

namespace wopi {

class LockTable {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::minutes kLockLifetime{30};

    // What an operation did: `ok`, or refused because the document holds
    // another lock, `current` (empty when it holds none).
    struct Outcome {
        bool ok = false;
        std::string current;
    };

    // LOCK: takes the lock, or refreshes it when `lock` already holds it.
    Outcome lock(const std::string& document, const std::string& lock, Clock::time_point now);
    // LOCK with X-WOPI-OldLock: swaps `oldLock` for `lock`.
    Outcome unlockAndRelock(const std::string& document, const std::string& oldLock,
                            const std::string& lock, Clock::time_point now);
    // UNLOCK: frees the document when `lock` holds it.
    Outcome unlock(const std::string& document, const std::string& lock, Clock::time_point now);
    // REFRESH_LOCK: restarts the lock's 30 minutes when `lock` holds it.
    Outcome refresh(const std::string& document, const std::string& lock, Clock::time_point now);
    // GET_LOCK: the lock held now, empty when none.
    std::string current(const std::string& document, Clock::time_point now);
    // PutFile: a document that holds no lock may be saved by anyone with
    // write access; a locked one only with its lock.
    Outcome mayWrite(const std::string& document, const std::string& lock, Clock::time_point now);

  private:
    struct Held {
        std::string lock;
        Clock::time_point expires;
    };
    // The lock of the document, lapsed ones forgotten. With mu_ held.
    Held* heldLock(const std::string& document, Clock::time_point now);

    std::mutex mu_;
    std::map<std::string, Held> locks_;
};

}  // namespace wopi
