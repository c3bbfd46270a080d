#pragma once
// The signalling address of the media server: a WebSocket server at "/rtc"
// speaking Janus's API (subprotocol "janus-protocol"), one GatewaySession per
// browser socket. It runs on the io_context it is given; Stop may be called
// from any thread.
#include <expected>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <boost/asio/io_context.hpp>

#include "lib/http/Server.hpp"
#include "lib/janus/GatewayOptions.hpp"

namespace janus {

class GatewaySession;

class Gateway {
  public:
    Gateway(boost::asio::io_context& context, GatewayOptions options);
    ~Gateway();

    std::expected<void, std::string> Listen(const std::string& host, unsigned short port);
    unsigned short Port() const;
    void Start();

    // Stops accepting and ends every session: gracefully (browsers are told
    // the server goes away) or, with `force`, at once.
    void Stop(bool force);

  private:
    struct Sessions {
        std::mutex mutex;
        std::set<std::shared_ptr<GatewaySession>> live;
    };

    boost::asio::io_context& context_;
    std::shared_ptr<const GatewayOptions> options_;
    std::shared_ptr<Sessions> sessions_;
    std::shared_ptr<http::Server> server_;
};

}  // namespace janus
