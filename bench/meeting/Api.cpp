/*
 * Creates the benchmark's meetings and seats by posting JSON envelopes to "/api" over one blocking
 * connection. CreateMeetings sends CreateMeet for a meeting, takes the ID from the answer and uses
 * it in one Join per participant, whose answers supply the join keys. Call deals with the
 * transport and the HTTP status, expectOk with the status inside the JSON. A failure in either
 * throws and ends the whole set-up, so no partial list of meetings is returned.
 */
#include "bench/meeting/Api.hpp"

#include <stdexcept>

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

namespace benchmeeting {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using nlohmann::json;

// One keep-alive connection, calls one after another: the set-up is a few
// thousand small requests, not a load.
class ApiConnection {
  public:
    explicit ApiConnection(const asio::ip::tcp::endpoint& server) : server_(server), stream_(io_) {
        stream_.connect(server_);
    }

    // Sends one envelope and blocks until the answer is read. Network and parse errors also leave
    // as exceptions, from Beast and the JSON library.
    json Call(const json& envelope) {
        http::request<http::string_body> request{http::verb::post, "/api", 11};
        request.set(http::field::host, server_.address().to_string());
        request.set(http::field::content_type, "application/json");
        request.keep_alive(true);
        request.body() = envelope.dump();
        // Sets Content-Length from the body, so it must come after the body is assigned.
        request.prepare_payload();
        http::write(stream_, request);

        beast::flat_buffer buffer;
        http::response<http::string_body> response;
        http::read(stream_, buffer, response);
        if (response.result() != http::status::ok)
            throw std::runtime_error("/api " + envelope.value("Type", std::string()) + ": HTTP " +
                                     std::to_string(response.result_int()) + " " + response.body());
        // The server may end the connection after an answer. Connecting again here keeps the
        // stream ready for the next call.
        if (!response.keep_alive()) {
            beast::error_code ignored;
            stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
            stream_.close();
            stream_.connect(server_);
        }
        return json::parse(response.body());
    }

  private:
    asio::ip::tcp::endpoint server_;
    // Must be declared before stream_, which is constructed from it.
    asio::io_context io_;
    beast::tcp_stream stream_;
};

// An answer without a "Status" counts as failed, and the exception carries the whole answer.
json expectOk(const json& reply, const char* what) {
    if (reply.value("Status", std::string()) != "ok")
        throw std::runtime_error(std::string(what) + " failed: " + reply.dump());
    return reply;
}

}  // namespace

// Calls run strictly in sequence: 200 meetings with 25 participants take 200 + 200 * 25 = 5200
// requests.
std::vector<Meeting> CreateMeetings(const asio::ip::tcp::endpoint& server,
                                    const std::string& apiSecret, int meetings, int participants,
                                    int moderators) {
    ApiConnection api(server);
    std::vector<Meeting> created;
    created.reserve(meetings);
    for (int m = 0; m < meetings; ++m) {
        const json meet = expectOk(
            api.Call(
                {{"Type", "CreateMeet"},
                 {"Secret", apiSecret},
                 {"Data", {{"Title", "bench " + std::to_string(m)}, {"UserCount", participants}}}}),
            "CreateMeet");
        Meeting meeting;
        meeting.id = meet.at("ID").get<int32_t>();
        meeting.joinKeys.reserve(participants);
        for (int p = 0; p < participants; ++p) {
            const json seat = expectOk(
                api.Call({{"Type", "Join"},
                          {"Data",
                           {{"MeetID", meeting.id},
                            {"UserName", "p" + std::to_string(m) + "-" + std::to_string(p)},
                            {"JoinRole", p < moderators ? 1 : 0}}}}),
                "Join");
            // Keys are stored in seat order. The load relies on this, because the first
            // `moderators` keys are the ones with the moderator role.
            meeting.joinKeys.push_back(seat.at("PID").get<std::string>());
        }
        created.push_back(std::move(meeting));
    }
    return created;
}

}  // namespace benchmeeting
