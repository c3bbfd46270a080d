#pragma once
// The media server as this project runs it: the Janus engine as a supervised
// child process and our gateway at 127.0.0.1:<port>/rtc in front of it, which
// admits only holders of a token signed with one of the configured keys.
// The embedded server (StartInternalSfu) and the separate process (app/sfu)
// are both this class.
#include <atomic>
#include <expected>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/io_context.hpp>

#include "lib/janus/EngineSupervisor.hpp"
#include "lib/janus/Gateway.hpp"
#include "pkg/sfu/SfuConf.hpp"

namespace sfu {

// Made with std::make_shared: the stop tasks keep it alive while they run.
class MediaServer : public std::enable_shared_from_this<MediaServer> {
  public:
    // `permissions` decides what each seat may publish; null relays every
    // admitted track (the separate media server process knows no meetings).
    explicit MediaServer(SfuConf conf,
                         std::shared_ptr<const janus::SeatPermissions> permissions = nullptr);
    ~MediaServer();

    // Starts the engine and the gateway, then serves until Stop; an error when
    // either cannot start.
    std::expected<void, std::string> Run();
    // Stops gracefully (browsers are told, the engine gets SIGTERM) or at once.
    // Any thread; a forced stop may follow a graceful one.
    void Stop(bool force);
    // Kills the engine's process group now (the process is exiting).
    void KillEngine();

  private:
    SfuConf conf_;
    std::shared_ptr<const janus::SeatPermissions> permissions_;
    std::string folder_;  // the engine's configuration folder (it holds the engine's secrets)
    boost::asio::io_context context_;
    std::unique_ptr<janus::EngineSupervisor> engine_;
    std::unique_ptr<janus::Gateway> gateway_;
    std::mutex lifecycle_;  // Run's start-up against Stop
    bool stopping_ = false;
};

// The media server of this process, if one runs (for KillSfu at exit).
std::shared_ptr<MediaServer> RunningMediaServer();

}  // namespace sfu
