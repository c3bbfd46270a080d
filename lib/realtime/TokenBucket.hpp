#pragma once
// How often one connection may do something: a bucket of `burst` tokens that
// refills at `perSecond`; each act takes a token. A client may act in short
// bursts but not keep up more than the rate. Used by one client session at a
// time (its event strand), so it takes no lock.
#include <algorithm>
#include <chrono>

namespace realtime {

struct RateLimit {
    double perSecond = 0;  // 0: no limit
    double burst = 0;      // tokens a full bucket holds (at least one)
};

class TokenBucket {
  public:
    using Clock = std::chrono::steady_clock;

    explicit TokenBucket(RateLimit limit = {})
        : limit_(limit), tokens_(std::max(1.0, limit.burst)) {}

    // Takes a token when there is one; false when the bucket is empty.
    bool Take(Clock::time_point now) {
        if (limit_.perSecond <= 0) return true;
        if (last_ != Clock::time_point{}) {
            const double elapsed = std::chrono::duration<double>(now - last_).count();
            tokens_ = std::min(std::max(1.0, limit_.burst),
                               tokens_ + std::max(0.0, elapsed) * limit_.perSecond);
        }
        last_ = now;
        if (tokens_ < 1.0) return false;
        tokens_ -= 1.0;
        return true;
    }

  private:
    RateLimit limit_;
    double tokens_;
    Clock::time_point last_{};
};

}  // namespace realtime
