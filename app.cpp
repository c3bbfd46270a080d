// Composition root: brings the modules together in start-up order. The
// threads of the process and who outlives whom: pkg/initApp/Services.hpp.
#include <string_view>

#include <google/protobuf/stubs/logging.h>

#include "pkg/initApp/Start.hpp"
#include "pkg/logger/CommandLine.hpp"
#include "pkg/logger/Log.hpp"
#include "pkg/sfu/Sfu.hpp"
#include "pkg/upload/Handlers.hpp"
#include "pkg/webserver/Api.hpp"
#include "pkg/webserver/RealtimeRoutes.hpp"
#include "pkg/webserver/RecordingDownload.hpp"
#include "pkg/wopi/Host.hpp"
#include "routes.hpp"

namespace app {

namespace {

// Protobuf reports codec problems on standard error by default; keep them in our log.
void routeProtobufLog(google::protobuf::LogLevel level, const char* file, int line,
                      const std::string& message) {
    logger::write(
        file, line,
        level >= google::protobuf::LOGLEVEL_ERROR ? logger::Level::error : logger::Level::warn,
        "protobuf: " + message);
}

initApp::Modules modules() {
    initApp::Modules m;
    m.startInternalSfu = sfu::StartInternalSfu;
    m.sfuRun = sfu::SfuRun;
    m.killSfu = sfu::KillSfu;
    return m;
}

// Serves until the listener stops; the services stop, in reverse order of
// start-up, when this returns. False when the server could not listen.
bool serve(const initApp::Modules& modules) {
    const std::unique_ptr<initApp::Services> services = initApp::Start(modules);
    addRoutes([](http::Router& router) { router.handle("/api", webserver::ApiHandler()); });
    addRoutes([](http::Router& router) {
        router.handle("/recordings/", webserver::RecordingDownloadHandler());
    });
    addRoutes(upload::Mount);
    addRoutes(
        [&hub = services->hub()](http::Router& router) { webserver::MountRealtime(router, hub); });
    addRoutes(wopi::Mount);
    return setupHttpServer(services->io());
}

}  // namespace

int Run(int argc, char** argv) {
    // "sfu --config FILE": the media server as a process of its own (app/sfu).
    if (argc > 1 && std::string_view(argv[1]) == "sfu")
        return sfu::RunStandalone(argc - 1, argv + 1);
    logger::SetArguments(argc, argv);
    google::protobuf::SetLogHandler(routeProtobufLog);
    // Registered for compatibility with existing launch scripts; the listening
    // port comes from the configuration.
    logger::RegisterIntOption("port", 8002, "Port to bind app to");

    const initApp::Modules m = modules();
    // First: the media server's stop signal and the watcher's signals are
    // blocked before any thread exists, so every later thread inherits the mask.
    sfu::BlockStopSignal();
    initApp::StartSignalWatcher(m);
    // A server that cannot listen has failed, and says so in its status.
    const bool served = serve(m);
    logger::Flush();
    return served ? 0 : 1;
}

}  // namespace app
