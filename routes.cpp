/*
 * Builds the web server's route table and serves it, over HTTPS with automatic certificates or
 * over plain HTTP as the configuration says. Paths lead to reverse proxies for neighbouring
 * services, to static files, or to handlers that other modules add. Those modules call addRoutes
 * beforehand; setupRouter mounts the built-in routes and then runs the stored registrations, so
 * they can replace a built-in route. setupHttpServer takes the finished table, opens the listener
 * and blocks until the contexts stop.
 */
#include "routes.hpp"

#include <cstdlib>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "lib/acme/Manager.hpp"
#include "lib/http/FileServer.hpp"
#include "lib/http/IoContexts.hpp"
#include "lib/http/ReverseProxy.hpp"
#include "lib/http/Server.hpp"
#include "pkg/Config/Config.hpp"
#include "pkg/desktopStream/ViewerPaths.hpp"
#include "pkg/logger/Log.hpp"
#include "pkg/upload/Serving.hpp"
#include "pkg/webserver/Cors.hpp"

namespace app {

namespace {

namespace bhttp = boost::beast::http;

constexpr const char* kMediaServer = "http://127.0.0.1:7880";
constexpr const char* kOfficeServer = "http://127.0.0.1:9980";
constexpr std::size_t kGzipCacheBytes = 64 << 20;
constexpr std::size_t kGzipLargestFile = 32 << 20;

// A static inside a function is created on first use, so modules may register while their own
// globals are being set up, in whatever order that happens. The list has no lock: registrations
// should be done before serving starts.
std::vector<RouteRegistration>& registrations() {
    static std::vector<RouteRegistration> list;
    return list;
}

void sfuRouter(http::Router& router) {
    // One proxy for all three patterns; "/sfu/rtc" reaches the media server as "/rtc".
    auto proxy = NewProxy(kMediaServer,
                          [](std::string_view path) { return http::removeFirst(path, "/sfu"); });
    router.handle("/sfu/", proxy);
    router.handle("/sfu", proxy);
    router.handle("/rtc", proxy);
}

void fileServerRouter(http::Router& router) {
    const auto& upload = Config::Get().UploadFile;
    if (!upload.ExternalFileServer) return;
    std::string prefix = "/fs/" + upload.ExternalFileServerId;
    // The handler lives on after this function, so it keeps its own copy of the prefix. With the
    // id "a1" the route is "/fs/a1/", and "/fs/a1" is taken off the path before it goes to the
    // target.
    auto proxy = NewProxy(upload.ExternalFileServerUrl, [prefix](std::string_view path) {
        return http::removeFirst(path, prefix);
    });
    router.handle(prefix + "/", proxy);
}

void libreRouter(http::Router& router) {
    auto proxy = NewProxy(kOfficeServer);
    for (const char* pattern : {"/browser/", "/cool/", "/loleaflet/", "/hosting/", "/lool/"})
        router.handle(pattern, proxy);
}

void recordFilesRouter(http::Router& router) {
    // No switch guards this route: a Host that cannot be parsed stops the process in NewProxy,
    // even if no recording is ever asked for.
    router.handle("/record/", NewProxy(Config::Get().Recorder.Host));
}

void desktopStream(http::Router& router) {
    // Viewers only: the room calls go from this server to the service directly.
    auto proxy = ::desktopStream::OnlyViewerPaths(NewProxy(Config::Get().DesktopStream.Host));
    router.handle("/wstream/", proxy);
    router.handle("/srsapi/", proxy);
}

void room(http::Router& router) {
    // One page answers for whatever follows these prefixes, so a room's address opened directly
    // gets the front end and not a missing file.
    auto index = http::makeSingleFileHandler("dist/index.html");
    for (const char* pattern : {"/dash/", "/room/", "/user/"}) router.handle(pattern, index);
}

void landingPage(http::Router& router) {
    router.handle("/planding", http::makeSingleFileHandler("dist/landing.html"));
}

void frontEnd(http::Router& router) {
    http::FileServerOptions options;
    options.root = "dist";
    options.getOnly = true;
    options.gzipCache = std::make_shared<http::GzipCache>(kGzipCacheBytes, kGzipLargestFile);
    router.handle("/", std::make_shared<http::FileServer>(std::move(options)));
}

void uploads(http::Router& router) {
    http::FileServerOptions options;
    options.root = "up";
    // "/upload/a.png" becomes "up/a.png"; the hidden names below are likewise relative to "up".
    options.stripPrefix = "/upload";
    // The log files under "up/logger" carry join keys, and "up/incoming"
    // holds uploads still arriving: never serve them.
    options.hidden = {"/logger", "/incoming"};
    // File names are unique ids, the only thing between a meeting's files and
    // anyone else: no folder is listed.
    options.directories = false;
    router.handle("/upload/", webserver::WithCORS(upload::WithSafeServing(
                                  std::make_shared<http::FileServer>(std::move(options)))));
}

void realtimePlaceholders(http::Router& router) {
    // Replaced by the real-time hub's handlers when it registers its routes.
    auto unavailable =
        http::makeTextHandler(bhttp::status::service_unavailable, "503 Service Unavailable");
    router.handle("/wsroom", unavailable);
    router.handle("/connection/websocket2", unavailable);
}

// Undocumented test hook: lets tests move the HTTPS and challenge listeners off
// the privileged ports 443 and 80.
unsigned short portFromEnvironment(const char* name, unsigned short fallback) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return fallback;
    char* end = nullptr;
    long port = std::strtol(value, &end, 10);
    // Trailing text or a number out of range falls back: "8443" is used, "84x" and "70000" are
    // not. Zero is let through, which asks the system for a free port.
    if (*end != '\0' || port < 0 || port > 65535) return fallback;
    return static_cast<unsigned short>(port);
}

// Undocumented test hook for durations given in seconds.
std::optional<std::chrono::seconds> secondsFromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    char* end = nullptr;
    long long seconds = std::strtoll(value, &end, 10);
    // Zero, negative and half-numeric values such as "5s" count as not set, so the caller keeps
    // its default.
    if (*end != '\0' || seconds <= 0) return std::nullopt;
    return std::chrono::seconds(seconds);
}

// Undocumented test hooks for the header and idle time limits; the defaults
// of http::ServerOptions otherwise.
http::ServerOptions serverOptions() {
    http::ServerOptions options;
    if (auto limit = secondsFromEnvironment("CONVOKE_HTTP_HEADER_TIMEOUT"))
        options.headerTimeout = *limit;
    if (auto limit = secondsFromEnvironment("CONVOKE_HTTP_IDLE_TIMEOUT"))
        options.idleTimeout = *limit;
    return options;
}

}  // namespace

void addRoutes(RouteRegistration registration) {
    // Just stored here; it has no effect on a router that is already built.
    registrations().push_back(std::move(registration));
}

http::HandlerPtr NewProxy(std::string_view target,
                          std::function<std::string(std::string_view)> rewritePath) {
    auto proxy = http::ReverseProxy::create(target, std::move(rewritePath));
    if (!proxy) {
        LOG(proxy.error());
        // _Exit runs no destructors or exit handlers, so the log has to be written out first or
        // the reason could be lost.
        logger::Flush();
        std::_Exit(1);
    }
    return *proxy;
}

std::shared_ptr<http::Router> setupRouter() {
    auto router = std::make_shared<http::Router>();
    sfuRouter(*router);
    fileServerRouter(*router);
    libreRouter(*router);
    recordFilesRouter(*router);
    desktopStream(*router);
    frontEnd(*router);
    room(*router);
    landingPage(*router);
    uploads(*router);
    realtimePlaceholders(*router);
    // Has to stay last: run earlier, a replacement would itself be overwritten by the built-in
    // route.
    for (const auto& registration : registrations()) registration(*router);
    return router;
}

bool setupHttpServer(http::IoContexts& contexts) {
    const auto& config = Config::Get();
    std::shared_ptr<const http::Router> router = setupRouter();
    boost::asio::io_context& context = contexts.main();

    acme::ManagerOptions acmeOptions;
    acmeOptions.cacheDir = "certs";
    acmeOptions.directoryUrl = config.Acme_directory_url;
    acmeOptions.caFile = config.Acme_ca_file;
    // An empty list leaves the manager options' own default for hosts in place.
    if (!config.Ssl_domains.empty()) {
        LOG("add domian to wlist : ", config.Ssl_domains);
        acmeOptions.hosts = config.Ssl_domains;
    }
    if (auto before = secondsFromEnvironment("CONVOKE_ACME_RENEW_BEFORE"))
        acmeOptions.renewBefore = *before;
    if (auto every = secondsFromEnvironment("CONVOKE_ACME_RENEW_INTERVAL"))
        acmeOptions.renewCheckInterval = *every;
    auto manager = std::make_shared<acme::Manager>(context, acmeOptions);

    std::shared_ptr<http::Server> server;
    std::shared_ptr<http::Server> challengeServer;
    if (config.Auto_ssl) {
        LOG("############################ start https server #################################");
        auto challengeRouter = std::make_shared<http::Router>();
        // The challenge server is given no certificate source and speaks plain HTTP; the main one
        // below is given the manager, which makes it HTTPS.
        challengeRouter->handle("/", manager->challengeHandler());
        challengeServer =
            std::make_shared<http::Server>(context, challengeRouter, nullptr, serverOptions());
        // The challenge listener failing (port 80 taken) leaves HTTPS running.
        if (challengeServer->listen("", portFromEnvironment("CONVOKE_HTTP_CHALLENGE_PORT", 80)))
            challengeServer->start();
        server = std::make_shared<http::Server>(context, router, manager, serverOptions());
        if (auto listening = server->listen("", portFromEnvironment("CONVOKE_HTTPS_PORT", 443));
            !listening) {
            LOG_ERROR(listening.error());
            return false;
        }
        // Renewal begins once the HTTPS listener is open, so a failed start leaves no renewal
        // running.
        manager->startRenewal();
    } else {
        LOG("Serving at localhost:" + config.Port);
        LOG("############################ start http server #################################");
        // A port of "8080" becomes ":8080", an address with an empty host, as in the HTTPS case.
        auto address = http::parseListenAddress(":" + config.Port);
        if (!address) {
            LOG_ERROR(address.error());
            return false;
        }
        server = std::make_shared<http::Server>(context, router, nullptr, serverOptions());
        if (auto listening = server->listen(address->first, address->second); !listening) {
            LOG_ERROR(listening.error());
            return false;
        }
    }
    server->spreadConnections([&contexts] { return contexts.next(); });
    // The callback stops the contexts when the server stops, and that ends run() below. Until then
    // run() keeps this function from returning, and so keeps its server and manager alive.
    server->start([&contexts] { contexts.stop(); });
    contexts.run();
    return true;
}

}  // namespace app
