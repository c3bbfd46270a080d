// Composition root: brings the modules together in start-up order. The
// threads of the process and who outlives whom: pkg/initApp/Services.hpp.
#include <google/protobuf/stubs/logging.h>

#include "pkg/initApp/Start.hpp"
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

// Serves until the listener stops; the services stop, in reverse order of
// start-up, when this returns.
void serve(const initApp::Modules& modules) {
    const std::unique_ptr<initApp::Services> services = initApp::Start(modules);
    addRoutes([](http::Router& router) { router.handle("/api", webserver::ApiHandler()); });
    addRoutes([&hub = services->hub()](http::Router& router) { webserver::MountRealtime(router, hub); });
    setupHttpServer(services->io());
}

}  // namespace

int Run(int argc, char** argv) {
    logger::SetArguments(argc, argv);
    google::protobuf::SetLogHandler(routeProtobufLog);
    // Registered for compatibility with existing launch scripts; the listening
    // port comes from the configuration.
    logger::RegisterIntOption("port", 8002, "Port to bind app to");

    // The media server is not built into this server: its launchers stay empty.
    const initApp::Modules modules;
    // First: every later thread inherits the signal mask it sets.
    initApp::StartSignalWatcher(modules);
    serve(modules);
    logger::Flush();
    return 0;
}

}  // namespace app
