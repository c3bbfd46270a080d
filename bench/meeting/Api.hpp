#pragma once
// The scenario's set-up through the administration API ("/api" over HTTP/1.1),
// the way a panel and the browsers' join pages do it: meetings with CreateMeet,
// one seat per participant with Join (whose join key the hub then admits).
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

namespace benchmeeting {

struct Meeting {
    int32_t id = 0;
    std::vector<std::string> joinKeys;  // one per participant, from Join
};

// Creates `meetings` meetings that allow `participants` users each and takes
// that many seats in each; the first `moderators` seats of each meeting are
// moderators (they may draw on the whiteboard). Throws std::runtime_error with the server's answer
// when a call does not succeed.
std::vector<Meeting> CreateMeetings(const boost::asio::ip::tcp::endpoint& server,
                                    const std::string& apiSecret, int meetings, int participants,
                                    int moderators = 0);

}  // namespace benchmeeting
