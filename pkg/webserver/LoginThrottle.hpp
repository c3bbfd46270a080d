#pragma once
// Slows down password guessing at Login: failures are counted per user name
// and per client address. A user name may fail 5 times, an address (which may
// be a proxy in front of many people) 20 times; after that each further failure
// refuses logins of that name, or from that address, for a while that doubles
// with every failure (5 s, 10 s, ... at most 15 minutes). A refused login is
// answered without reading the account or checking the password, and does not
// count as a failure. A successful login clears its user name.
#include <string_view>

#include "lib/lifetime/Slot.hpp"
#include "pkg/webserver/FailureTracker.hpp"

namespace webserver {

class LoginThrottle {
  public:
    using Clock = FailureTracker::Clock;
    // The limits above.
    LoginThrottle() : LoginThrottle({.freeFailures = 5}, {.freeFailures = 20}) {}
    LoginThrottle(FailureTracker::Limits perUserName, FailureTracker::Limits perAddress)
        : userNames_(perUserName), addresses_(perAddress) {}

    // An empty address (a call from inside the process) is not counted.
    bool Refuses(std::string_view userName, std::string_view address,
                 Clock::time_point now = Clock::now());
    void Failed(std::string_view userName, std::string_view address,
                Clock::time_point now = Clock::now());
    void Succeeded(std::string_view userName);

  private:
    FailureTracker userNames_;
    FailureTracker addresses_;
};

// The throttle of the process's Login, lent by the services record for its
// life (tests lend their own). Stops the process when none is lent.
[[nodiscard]] lifetime::Lease LendLogins(LoginThrottle& throttle);
LoginThrottle& Logins();

}  // namespace webserver
