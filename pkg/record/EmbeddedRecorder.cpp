/*
 * Runs the recording service as a child process of the server and keeps it running.
 * StartEmbeddedRecorder checks the configuration, writes the settings file and creates the object,
 * whose thread then starts the child, waits for its end and starts it again after a pause. That
 * thread and the destructor share running_ and stopping_ under mutex_, and wake_ announces their
 * changes. Destroying the object stops the service and joins the thread.
 */
#include "pkg/record/EmbeddedRecorder.hpp"

#include <csignal>
#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/process/ChildProcess.hpp"
#include "pkg/Config/Config.hpp"
#include "pkg/logger/Log.hpp"

namespace record {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDefaultHost = "http://127.0.0.1:8090";
constexpr auto kFirstPause = std::chrono::seconds(1);
constexpr auto kLongestPause = std::chrono::seconds(30);
// A service that ran this long had started fine: the next pause is short again.
constexpr auto kHealthyRun = std::chrono::seconds(60);
// Recordings are finished into their files on the way out.
constexpr auto kStopGrace = std::chrono::seconds(20);

// Quoting keeps a value with quotes, colons or line breaks from changing the structure of the
// settings: the text a"b is written as "a\"b".
std::string yamlText(const std::string& text) {
    return nlohmann::json(text).dump();  // a JSON string is a YAML string
}

// "http://127.0.0.1:8090" -> "127.0.0.1:8090"; only loopback hosts.
std::expected<std::string, std::string> loopbackListen(const std::string& host) {
    std::string rest = host.empty() ? kDefaultHost : host;
    if (!rest.starts_with("http://"))
        return std::unexpected("recorder.host of an embedded service is not an http:// address");
    rest = rest.substr(7);
    while (rest.ends_with('/')) rest.pop_back();
    for (const char* loopback : {"127.0.0.1:", "localhost:", "[::1]:"})
        if (rest.starts_with(loopback) && rest.find('/') == std::string::npos)
            return rest.starts_with("localhost:") ? "127.0.0.1:" + rest.substr(10) : rest;
    return std::unexpected(
        "recorder.host of an embedded service is not a loopback address with a port");
}

bool underPublicFolder(const std::string& dir) {
    const fs::path normal = fs::absolute(dir).lexically_normal();
    const fs::path up = fs::absolute("up").lexically_normal();
    // Compares whole path components, so up/rec counts as inside and uploads does not. The folder
    // contains dir exactly when all of the folder's components were matched.
    const auto [end, rest] = std::mismatch(up.begin(), up.end(), normal.begin(), normal.end());
    return end == up.end();
}

}  // namespace

std::expected<std::string, std::string> EmbeddedRecorderSettings(const Config::ConfigModel& config,
                                                                 const std::string& workDir) {
    const auto& r = config.Recorder;
    auto listen = loopbackListen(r.Host);
    if (!listen) return std::unexpected(listen.error());
    if (r.FilesDir.empty() || underPublicFolder(r.FilesDir))
        return std::unexpected(
            "recorder.files_dir may not be empty nor lie under the public folder \"up\"");
    if (r.HostApiSecret.empty() || r.TokenKey.empty())
        return std::unexpected("recorder.host_api_secret and recorder.token_key must be set");
    const std::string port = config.Port.empty() ? "8080" : config.Port;
    // Paths are made absolute so that they do not depend on the working directory of the process
    // that reads them.
    return fmt::format(
        "# Written by the meeting server at each start; changes are lost.\n"
        "override_environment_variable: false\n"
        "listen: {}\nhost_api_secret: {}\ntoken_key: {}\nmeet_server: {}\n"
        "files_dir: {}\nwork_dir: {}\nmax_parallel: {}\n",
        yamlText(*listen), yamlText(r.HostApiSecret), yamlText(r.TokenKey),
        yamlText(fmt::format("http://127.0.0.1:{}", port)),
        yamlText(fs::absolute(r.FilesDir).lexically_normal().string()),
        yamlText(fs::absolute(workDir).lexically_normal().string()), r.MaxParallel);
}

// The thread starts during member initialisation, so the members supervise() uses must be declared
// before supervisor_.
EmbeddedRecorder::EmbeddedRecorder(std::string program, std::string settingsFile,
                                   std::string logFile)
    : program_(std::move(program)),
      settingsFile_(std::move(settingsFile)),
      logFile_(std::move(logFile)),
      supervisor_([this] { supervise(); }) {}

EmbeddedRecorder::~EmbeddedRecorder() {
    pid_t running;
    {
        // Setting stopping_ and reading the pid under one lock leaves two cases: the supervisor
        // has already recorded its child, which is signalled below, or it will see stopping_ and
        // start none.
        std::lock_guard lock(mutex_);
        stopping_ = true;
        running = running_;
    }
    wake_.notify_all();
    if (running > 0) {
        process::signalGroup(running, SIGTERM);
        const auto until = std::chrono::steady_clock::now() + kStopGrace;
        std::unique_lock lock(mutex_);
        // The supervisor clears running_ once the child has ended; only if that takes more than 20
        // seconds is the group killed.
        if (!wake_.wait_until(lock, until, [&] { return running_ <= 0; }))
            process::killGroup(running);
    }
    supervisor_.join();
}

void EmbeddedRecorder::supervise() {
    auto pause = std::chrono::steady_clock::duration(kFirstPause);
    while (true) {
        const int logFd = open(logFile_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        process::SpawnOptions options;
        options.outputFd = logFd;
        auto child = [&]() -> std::expected<process::ChildProcess, std::string> {
            std::lock_guard lock(mutex_);
            // The empty error is not logged: the failure branch below sees stopping_ and leaves
            // first.
            if (stopping_) return std::unexpected("");
            auto started = process::ChildProcess::start(
                program_, {"--config", settingsFile_, "--follow-parent"}, options);
            if (started) running_ = started->pid();
            return started;
        }();
        if (logFd >= 0) close(logFd);
        const auto startedAt = std::chrono::steady_clock::now();
        if (child) {
            LOG("recording service started, its log in", logFile_);
            auto status = child->wait();
            {
                std::lock_guard lock(mutex_);
                running_ = -1;
                if (stopping_) break;
            }
            wake_.notify_all();
            LOG_ERROR("recording service ended:", status ? status->text() : status.error());
        } else {
            std::lock_guard lock(mutex_);
            if (stopping_) break;
            LOG_ERROR("recording service could not start:", child.error());
        }
        // Repeated failures pause 1, 2, 4, 8, 16 and then 30 seconds, as 32 is capped. A run of
        // more than 60 seconds brings the pause back to 1.
        if (std::chrono::steady_clock::now() - startedAt > kHealthyRun) pause = kFirstPause;
        std::unique_lock lock(mutex_);
        if (wake_.wait_for(lock, pause, [&] { return stopping_; })) break;
        pause = std::min<std::chrono::steady_clock::duration>(pause * 2, kLongestPause);
    }
    // A child that ends during the stop leaves the loop before the notify inside it; without this
    // one the destructor could sit out its full grace time.
    wake_.notify_all();
}

// Null means the service is disabled, or that its settings were refused or could not be written,
// which is logged. The caller must keep the returned object for as long as the service should run.
std::unique_ptr<EmbeddedRecorder> StartEmbeddedRecorder() {
    const auto& config = Config::Get();
    if (!config.Recorder.Enable || !config.Recorder.Embedded) return nullptr;
    const std::string workDir = "recorder-work";
    auto settings = EmbeddedRecorderSettings(config, workDir);
    if (!settings) {
        LOG_ERROR("embedded recording service not started:", settings.error());
        return nullptr;
    }
    std::error_code ec;
    fs::create_directories(workDir, ec);
    fs::permissions(workDir, fs::perms::owner_all, ec);
    const std::string settingsFile = workDir + "/recorder.yml";
    {
        // Created for the owner only, since the text holds the API secret and the token key. A
        // short write counts as failure, so the service is not started on a cut-off file.
        const int fd = open(settingsFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || write(fd, settings->data(), settings->size()) !=
                          static_cast<ssize_t>(settings->size())) {
            LOG_ERROR("embedded recording service not started: cannot write", settingsFile);
            if (fd >= 0) close(fd);
            return nullptr;
        }
        close(fd);
    }
    // Built beside the server's executable.
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    const std::string program = (self.parent_path() / "convoke-recorder").string();
    return std::make_unique<EmbeddedRecorder>(program, settingsFile, workDir + "/recorder.log");
}

}  // namespace record
