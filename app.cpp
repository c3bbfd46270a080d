// Composition root: brings the modules together in start-up order.
#include <cstdlib>

#include <google/protobuf/stubs/logging.h>

#include "pkg/initApp/Start.hpp"
#include "pkg/MeetService/MeetStore.hpp"
#include "pkg/sqldb/ChatWriter.hpp"
#include "pkg/sqldb/Migration.hpp"
#include "pkg/webserver/Api.hpp"
#include "pkg/webserver/RealtimeRoutes.hpp"
#include "pkg/whiteboard/Services.hpp"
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
    m.initMeetStore = [] {
        // The whiteboard plugs into the meeting runtime before any meeting loads.
        if (auto installed = whiteboard::Install(); !installed) {
            LOG_ERROR(installed.error());
            logger::Flush();
            std::_Exit(1);
        }
        MeetService::Init();
    };
    m.flushWrites = [] {
        whiteboard::SaveNow(MeetService::Store().LiveMeetings());
        sqldb::chatWriter().Flush();
    };
    return m;
}

}  // namespace

int Run(int argc, char** argv) {
    logger::SetArguments(argc, argv);
    google::protobuf::SetLogHandler(routeProtobufLog);
    // Registered for compatibility with existing launch scripts; the listening
    // port comes from the configuration.
    logger::RegisterIntOption("port", 8002, "Port to bind app to");

    const initApp::Modules m = modules();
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
