#pragma once
// Failed attempts per key (a user name, an address), for slowing down password
// guessing. A key may fail `freeFailures` times; from then on each failure
// refuses the key for a while, firstRefusal long after the first such failure
// and twice as long after each further one, at most longestRefusal. A key is
// forgotten forgetAfter its last failure once no refusal runs, and on success.
// The table holds at most maxKeys keys (each cut to kKeyLength bytes): when it
// is full the key whose last failure is oldest makes room, so a flood of new
// names costs bounded memory.
#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace webserver {

class FailureTracker {
  public:
    using Clock = std::chrono::steady_clock;
    struct Limits {
        int freeFailures = 5;
        Clock::duration firstRefusal = std::chrono::seconds(5);
        Clock::duration longestRefusal = std::chrono::minutes(15);
        Clock::duration forgetAfter = std::chrono::minutes(15);
        std::size_t maxKeys = 10000;
    };
    static constexpr std::size_t kKeyLength = 256;

    explicit FailureTracker(Limits limits) : limits_(limits) {}

    // True while the key is refused.
    bool Refused(std::string_view key, Clock::time_point now);
    void Failed(std::string_view key, Clock::time_point now);
    void Forget(std::string_view key);
    std::size_t Size() const;

  private:
    struct Entry {
        std::string key;
        int failures = 0;
        Clock::time_point lastFailure;
        Clock::time_point refusedUntil;
    };
    using Entries = std::list<Entry>;  // most recent failure first

    bool expired(const Entry& entry, Clock::time_point now) const;
    void eraseLocked(Entries::iterator at);

    const Limits limits_;
    mutable std::mutex mutex_;
    Entries entries_;
    std::unordered_map<std::string_view, Entries::iterator> index_;  // views into entries_
};

}  // namespace webserver
