// Composition root: brings the modules together in start-up order.
#include <string_view>

#include <google/protobuf/stubs/logging.h>

#include "pkg/initApp/Start.hpp"
#include "pkg/MeetService/MeetStore.hpp"
#include "pkg/sqldb/ChatWriter.hpp"
#include "pkg/sqldb/Migration.hpp"
#include "pkg/sfu/Sfu.hpp"
#include "pkg/webserver/Api.hpp"
#include "pkg/webserver/RealtimeRoutes.hpp"
#include "pkg/logger/CommandLine.hpp"
#include "pkg/logger/Log.hpp"
#include "routes.hpp"

namespace app {

namespace {

// Protobuf reports codec problems on standard error by default; keep them in our log.
void routeProtobufLog(google::protobuf::LogLevel level, const char* file, int line, const std::string& message) {
    logger::write(file, line, level >= google::protobuf::LOGLEVEL_ERROR ? logger::Level::error : logger::Level::warn,
                  "protobuf: " + message);
}

initApp::Modules modules() {
    initApp::Modules m;
    m.migrateDatabase = sqldb::Migration;
    m.initMeetStore = MeetService::Init;
    m.flushWrites = [] { sqldb::chatWriter().Flush(); };
    m.startInternalSfu = sfu::StartInternalSfu;
    m.sfuRun = sfu::SfuRun;
    m.killSfu = sfu::KillSfu;
    return m;
}

}  // namespace

int Run(int argc, char** argv) {
    // "sfu --config FILE": the media server as a process of its own (app/sfu).
    if (argc > 1 && std::string_view(argv[1]) == "sfu") return sfu::RunStandalone(argc - 1, argv + 1);
    logger::SetArguments(argc, argv);
    google::protobuf::SetLogHandler(routeProtobufLog);
    // Registered for compatibility with existing launch scripts; the listening
    // port comes from the configuration.
    logger::RegisterIntOption("port", 8002, "Port to bind app to");

    const initApp::Modules m = modules();
    sfu::BlockStopSignal();
    initApp::StartSignalWatcher(m);
    initApp::Start(m);
    addRoutes([](http::Router& router) { router.handle("/api", webserver::ApiHandler()); });
    addRoutes(webserver::MountRealtime);
    setupHttpServer();
    sqldb::chatWriter().Flush();
    logger::Flush();
    return 0;
}

}  // namespace app
