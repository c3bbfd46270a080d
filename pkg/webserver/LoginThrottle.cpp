/*
 * Combines two independent failure trackers, one for user names and one for addresses, and keeps
 * the slot through which the process's throttle is reached.
 */
#include "pkg/webserver/LoginThrottle.hpp"

namespace webserver {

bool LoginThrottle::Refuses(std::string_view userName, std::string_view address,
                            Clock::time_point now) {
    if (userNames_.Refused(userName, now)) return true;
    return !address.empty() && addresses_.Refused(address, now);
}

void LoginThrottle::Failed(std::string_view userName, std::string_view address,
                           Clock::time_point now) {
    userNames_.Failed(userName, now);
    if (!address.empty()) addresses_.Failed(address, now);
}

void LoginThrottle::Succeeded(std::string_view userName) {
    // The address keeps its count, so one good login does not wipe out failures made there with
    // other names.
    userNames_.Forget(userName);
}

namespace {
lifetime::Slot<LoginThrottle> lentThrottle("webserver::Logins");
}  // namespace

lifetime::Lease LendLogins(LoginThrottle& throttle) {
    return lentThrottle.lend(throttle);
}

LoginThrottle& Logins() {
    return lentThrottle.get();
}

}  // namespace webserver
