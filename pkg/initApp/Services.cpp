#include "pkg/initApp/Services.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>

#include "pkg/Config/Config.hpp"
#include "pkg/desktopStream/Install.hpp"
#include "pkg/logger/Log.hpp"
#include "pkg/record/Install.hpp"
#include "pkg/sqldb/Migration.hpp"
#include "pkg/webserver/RealtimeConnection.hpp"
#include "pkg/webserver/RealtimeRoutes.hpp"
#include "pkg/webserver/RequestWorkers.hpp"
#include "pkg/wopi/Install.hpp"

namespace initApp {

namespace {

// Uploads waiting for a conversion worker before more are refused.
constexpr std::size_t kWaitingConversions = 256;

std::size_t cores() {
    return std::max(1u, std::thread::hardware_concurrency());
}

[[noreturn]] void refused(const std::string& reason) {
    LOG_ERROR(reason);
    logger::Flush();
    std::_Exit(1);
}

// The hook table with every feature built into this server plugged in; lent
// before any meeting loads. Settings a feature refuses end start-up.
std::unique_ptr<meeting::Extensions> pluggedFeatures() {
    auto hooks = std::make_unique<meeting::Extensions>();
    for (auto install : {record::Install, desktopStream::Install})
        if (auto installed = install(*hooks); !installed) refused(installed.error());
    whiteboard::Install(*hooks);
    wopi::Install(*hooks);
    return hooks;
}

std::unique_ptr<whiteboard::Services> boardServices() {
    auto services = whiteboard::NewServices();
    if (!services) refused(services.error());
    return std::move(*services);
}

}  // namespace

Services::Services() {
    database_ = sqldb::OpenAndMigrate();
    statuses_ = {std::make_unique<sqldb::participantRepository>(),
                 sqldb::LendParticipantRepository};
    chats_ = {std::make_unique<sqldb::ChatWriter>(sqldb::ChatWriter::DatabaseSink(),
                                                  sqldb::ChatWriter::Options{}),
              sqldb::LendChatWriter};
    storage_ = {std::make_unique<meeting::Storage>(meeting::DatabaseStorage()),
                meeting::LendStorage};
    hooks_ = {pluggedFeatures(), meeting::LendExtensions};
    boards_ = {boardServices(), whiteboard::LendServices};
    boardSavers_ = {std::make_unique<whiteboard::SaveWorkers>(), whiteboard::LendSaveWorkers};
    hub_ = webserver::NewRealtimeNode();
    // One I/O thread per core, each with a context of its own.
    io_ = std::make_unique<http::IoContexts>(cores());
    broadcasts_ = webserver::UseRealtimeNode(*hub_);
    background_ = {std::make_unique<meeting::BackgroundPool>(), meeting::LendBackground};
    dispatchers_ = std::make_unique<MeetService::DispatchPool>(cores());
    store_ = {std::make_unique<MeetService::MeetStoreMd>(*dispatchers_), MeetService::LendStore};
    MeetService::Init();
    webserver::StartRealtimeNode(*hub_);
    logins_ = {std::make_unique<webserver::LoginThrottle>(), webserver::LendLogins};
    passwords_ = {webserver::NewPasswordPool(), webserver::LendPasswords};
    requestWorkers_ = {webserver::NewRequestWorkers(), webserver::LendRequestWorkers};
    const int32_t converters = Config::Get().UploadFile.ConvertWorkers;
    conversions_ = {
        std::make_unique<convert::ConversionQueue>(
            converters > 0 ? static_cast<std::size_t>(converters) : cores(), kWaitingConversions),
        convert::LendQueue};
    recorder_ = record::StartEmbeddedRecorder();
}

Services::~Services() {
    // First, while the hub still carries the recorder seats' departures: the
    // recording service finishes its files and its browsers leave.
    recorder_.reset();
    // Waiting conversions are dropped; running ones end within their time limit.
    conversions_.reset();
    // Requests in flight finish; queued ones are dropped (their connections
    // go with the I/O contexts below).
    requestWorkers_.reset();
    passwords_.reset();
    logins_.reset();
    // Clients are told "shutdown" and their handlers run (departures reach the
    // status writer); the node object stays for what the connections left.
    hub_->Shutdown();
    // The clean-up thread ends and every live meeting's queue closes, so the
    // dispatchers' last turns end at once and nothing is posted afterwards.
    store_.reset();
    dispatchers_.reset();
    // Runs what handlers started, delayed tasks included.
    background_.reset();
    // The boards still ticking stop and the queued saves are written, while
    // the database and the hub are still there.
    boardSavers_.reset();
    broadcasts_.reset();
    // Destroys what the connections left (coroutines, sockets): after every
    // thread that might touch them, before the hub they refer to.
    io_.reset();
    hub_.reset();
    boards_.reset();
    hooks_.reset();
    storage_.reset();
    // Every queued chat row and collected departure is written before the
    // database closes.
    chats_.reset();
    statuses_.reset();
    database_.reset();
}

}  // namespace initApp
