#include "pkg/sfu/MediaServer.hpp"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include <openssl/rand.h>
#include <boost/asio/executor_work_guard.hpp>

#include "pkg/logger/Log.hpp"
#include "pkg/token/Verify.hpp"

namespace sfu {

namespace {

std::mutex runningMutex;
std::weak_ptr<MediaServer> running;

// A random secret of 32 hex digits; the engine's API secret and admin key
// are made anew at each start and never leave this process and its engine.
std::string randomSecret() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof(bytes)) != 1) std::abort();
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

// The engine's configuration folder, in the working directory beside the
// server's other files; written anew (owner only) at every start, so a
// folder left by a process that was killed is simply reused.
constexpr const char* kEngineFolder = "media-engine";

janus::TokenCheck tokenCheck(std::map<std::string, std::string> keys) {
    return [keys = std::move(keys)](
               std::string_view jwt) -> std::expected<janus::RoomGrant, std::string> {
        auto grant = token::Verify(
            jwt,
            [&keys](std::string_view name) -> std::optional<std::string> {
                auto it = keys.find(std::string(name));
                if (it == keys.end()) return std::nullopt;
                return it->second;
            },
            static_cast<int64_t>(std::time(nullptr)));
        if (!grant) return std::unexpected(grant.error());
        return janus::RoomGrant{grant->room, grant->expires, grant->identity};
    };
}

}  // namespace

std::shared_ptr<MediaServer> RunningMediaServer() {
    std::lock_guard lock(runningMutex);
    return running.lock();
}

MediaServer::MediaServer(SfuConf conf, std::shared_ptr<const janus::SeatPermissions> permissions)
    : conf_(std::move(conf)), permissions_(std::move(permissions)) {}

MediaServer::~MediaServer() {
    gateway_.reset();
    engine_.reset();
}

std::expected<void, std::string> MediaServer::Run() {
    const std::string library = janus::FindLibraryFolder();
    if (library.empty())
        return std::unexpected("the Janus engine is not installed (package janus)");
    std::error_code ec;
    folder_ = std::filesystem::absolute(kEngineFolder, ec).string();
    if (ec) return std::unexpected(std::string("media engine folder: ") + ec.message());

    janus::SupervisorOptions engine;
    engine.config.folder = folder_;
    engine.config.libraryFolder = library;
    engine.config.apiSecret = randomSecret();
    engine.config.adminKey = randomSecret();
    engine.config.rtpPortMin = conf_.rtc.portRangeStart;
    engine.config.rtpPortMax = conf_.rtc.portRangeEnd;
    engine.config.natAddress = conf_.natAddress;
    if (const char* executable = std::getenv("CONVOKE_JANUS");
        executable != nullptr && *executable != '\0')
        engine.executable = executable;  // test hook: an engine that is not the installed one

    janus::GatewayOptions gateway;
    gateway.engineApiSecret = engine.config.apiSecret;
    gateway.adminKey = engine.config.adminKey;
    gateway.tokenCheck = tokenCheck(conf_.keys);
    gateway.permissions = permissions_;
    {
        std::lock_guard lock(lifecycle_);
        if (stopping_) return {};
        engine_ = std::make_unique<janus::EngineSupervisor>(std::move(engine));
        gateway.enginePort = [supervisor = engine_.get()] { return supervisor->Port(); };
        gateway_ = std::make_unique<janus::Gateway>(context_, std::move(gateway));
        if (auto listening = gateway_->Listen("127.0.0.1", conf_.port); !listening)
            return std::unexpected("media server cannot listen on 127.0.0.1:" +
                                   std::to_string(conf_.port) + ": " + listening.error());
        engine_->Start();
        gateway_->Start();
    }
    {
        std::lock_guard lock(runningMutex);
        running = weak_from_this();
    }
    LOG("media server listening on 127.0.0.1:" + std::to_string(conf_.port) + "/rtc");
    // One thread: every gateway session and its coroutines share it, so they need no strand.
    auto work = boost::asio::make_work_guard(context_);
    context_.run();
    LOG("media server stopped");
    return {};
}

void MediaServer::Stop(bool force) {
    janus::Gateway* gateway;
    janus::EngineSupervisor* engine;
    {
        std::lock_guard lock(lifecycle_);
        stopping_ = true;
        gateway = gateway_.get();
        engine = engine_.get();
    }
    // Both live until the destructor, which waits for every holder of this
    // server (the stop tasks hold it).
    if (gateway) gateway->Stop(force);
    if (engine) engine->Stop(force);
    // Sessions were sent their close before the engine was stopped; a graceful
    // stop gives the browsers a moment to answer it.
    if (!force) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    context_.stop();
}

void MediaServer::KillEngine() {
    std::lock_guard lock(lifecycle_);
    if (engine_) engine_->KillNow();
}

}  // namespace sfu
