/*
 * Runs the programs of one recording from start to finished file. start() brings them up on the
 * caller's thread in a fixed order, because the browser and the encoder need the display number
 * and sound socket found by the steps before them. From then on the watcher thread alone handles
 * the programs and the list of parts, which is why these need no lock. Other threads only leave a
 * stop request under mutex_ and wake the watcher. It then leaves its loop, stops the programs,
 * builds the file, removes the work folder and sets finished_ last.
 */
#include "recorder/Recording.hpp"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "lib/logging/Log.hpp"
#include "recorder/CommandLines.hpp"
#include "recorder/Finish.hpp"

namespace recorder {

namespace fs = std::filesystem;

namespace {

constexpr int kMaxBrowserRestarts = 5;
constexpr int kMaxParts = 6;
constexpr auto kStartWait = std::chrono::seconds(10);
constexpr auto kWatchInterval = std::chrono::milliseconds(250);
// The encoder writes the end of its file on SIGINT; a few seconds is plenty.
constexpr auto kEncoderGrace = std::chrono::milliseconds(5000);

// Polls `ready` until it holds or the start wait has passed.
template <typename Ready>
bool waitUntil(Ready ready) {
    // The steady clock keeps the wait at ten seconds even if the system time is changed meanwhile.
    const auto until = std::chrono::steady_clock::now() + kStartWait;
    while (std::chrono::steady_clock::now() < until) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // One last look after the deadline catches a condition that came true during the final sleep.
    return ready();
}

}  // namespace

Recording::Recording(const Settings& settings, StartOrder order, std::string workDir)
    : settings_(settings), order_(std::move(order)), workDir_(std::move(workDir)) {}

// The watcher is joined before the log is closed, because the programs and finishParts write to
// that descriptor until the watcher ends. After a failed start there is no watcher to join.
Recording::~Recording() {
    requestStop("service stopping");
    if (watcher_.joinable()) watcher_.join();
    if (logFd_ >= 0) close(logFd_);
}

std::expected<void, std::string> Recording::start() {
    std::error_code ec;
    fs::create_directories(workDir_, ec);
    if (ec) return std::unexpected("cannot make " + workDir_ + ": " + ec.message());
    // The folder holds the browser profile, the sound socket and the log, so only the service's
    // own user may enter it.
    fs::permissions(workDir_, fs::perms::owner_all, ec);
    if (writesFile(order_.kind)) {
        fs::create_directories(settings_.filesDir, ec);
        if (ec) return std::unexpected("cannot make " + settings_.filesDir + ": " + ec.message());
    }
    // O_APPEND lets several programs share the log without overwriting each other's lines. If the
    // open fails, logFd_ is negative, and finishParts and the destructor test for that.
    logFd_ =
        open((workDir_ + "/programs.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    startedAt_ = std::chrono::steady_clock::now();
    std::expected<void, std::string> started;
    // The order matters: the browser needs display_ and soundSocket_, and the encoder captures
    // from both. The first failing step ends the loop with its error in started.
    for (auto step : {&Recording::startDisplay, &Recording::startSound, &Recording::startBrowser,
                      &Recording::startEncoder})
        if (started = (this->*step)(); !started) break;
    // A browser that cannot run at all has ended within half a second.
    if (started) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (started && !browser_->running())
        started = std::unexpected("the browser ended at once (" + settings_.chromium + ")");
    if (!started) {
        stopPrograms();
        // A start that failed leaves nothing: no part, no work folder.
        std::error_code ec;
        for (const auto& part : parts_) fs::remove(part, ec);
        fs::remove_all(workDir_, ec);
        finished_ = true;
        return started;
    }
    // Started last, so the watcher finds every program in place and shares none of the start-up
    // work with this thread.
    watcher_ = std::thread([this] { watch(); });
    return {};
}

std::expected<void, std::string> Recording::startDisplay() {
    const std::string displayFile = workDir_ + "/display";
    auto child = Child::start("sh", displayArgs(settings_, displayFile), {}, logFd_);
    if (!child) return std::unexpected(child.error());
    displayServer_.emplace(std::move(*child));
    const bool ready = waitUntil([&] {
        std::ifstream file(displayFile);
        std::string text;
        // eof() after getline means the line has no newline yet. Without this test a half-written
        // 12 could be read as display 1.
        if (!std::getline(file, text) || text.empty() || file.eof()) return false;
        display_ = std::atoi(text.c_str());
        return true;
    });
    if (!ready || !displayServer_->running())
        return std::unexpected("the virtual display did not start (" + settings_.xvfb + ")");
    return {};
}

std::expected<void, std::string> Recording::startSound() {
    // The path is made absolute because other programs are given this socket too: the browser in
    // PULSE_SERVER, the encoder in its arguments.
    soundSocket_ = fs::absolute(workDir_ + "/sound").string();
    auto child = Child::start(settings_.pulseaudio, soundArgs(soundSocket_),
                              {{"HOME", workDir_}, {"XDG_RUNTIME_DIR", workDir_}}, logFd_);
    if (!child) return std::unexpected(child.error());
    sound_.emplace(std::move(*child));
    // The socket appearing in the file system is the sign that the server is up. The second test
    // catches a server that ended after making it.
    if (!waitUntil([&] { return fs::exists(soundSocket_); }) || !sound_->running())
        return std::unexpected("the sound server did not start (" + settings_.pulseaudio + ")");
    return {};
}

// Used for the first start and for each restart by the watcher. It does not wait for the browser:
// start() checks on it half a second later, and the watcher does so on each turn.
std::expected<void, std::string> Recording::startBrowser() {
    auto child = Child::start(settings_.chromium,
                              browserArgs(settings_, workDir_ + "/profile",
                                          seatLink(settings_.meetServer, order_.seatKey)),
                              {{"DISPLAY", ":" + std::to_string(display_)},
                               {"PULSE_SERVER", "unix:" + soundSocket_},
                               {"HOME", workDir_}},
                              logFd_);
    if (!child) return std::unexpected(child.error());
    browserPid_ = child->pid();
    browser_.emplace(std::move(*child));
    return {};
}

std::string Recording::partPath(int number) const {
    // talk.mp4 gives talk.part1.mp4, talk.part2.mp4 and so on. The subtraction cannot wrap,
    // because checkFileName accepts only names longer than four characters.
    std::string stem = order_.fileName.substr(0, order_.fileName.size() - 4);
    return settings_.filesDir + "/" + stem + ".part" + std::to_string(number) + ".mp4";
}

std::expected<void, std::string> Recording::startEncoder() {
    EncoderTarget target{order_.kind, "", order_.rtmpUrl};
    // Parts are numbered from 1, and each restart takes the next number, so an earlier part is not
    // written over.
    if (writesFile(order_.kind)) target.filePath = partPath(static_cast<int>(parts_.size()) + 1);
    auto child = Child::start(settings_.ffmpeg,
                              encoderArgs(settings_, display_, soundSocket_, target), {}, logFd_);
    if (!child) return std::unexpected(child.error());
    encoder_.emplace(std::move(*child));
    if (target.filePath.empty()) return {};
    // Listed before the wait, so that a part whose encoder fails to start is still known to the
    // clean-up in start() or to finishParts.
    parts_.push_back(target.filePath);
    // The start is answered (and the recording booked) once the file has
    // begun, so that the booking's length is the file's.
    const bool writing = waitUntil([&] {
        std::error_code ec;
        const auto size = fs::file_size(target.filePath, ec);
        // An encoder that has ended also ends the wait, instead of using up the full ten seconds.
        // The test below then tells the two cases apart.
        return (!ec && size > 0) || !encoder_->running();
    });
    if (!writing || !encoder_->running())
        return std::unexpected("the encoder did not start writing (" + settings_.ffmpeg + ")");
    return {};
}

bool Recording::filesFolderFull() const {
    if (!writesFile(order_.kind)) return false;
    struct statvfs space {};
    // A folder that cannot be measured counts as not full, so a failing statvfs does not end a
    // running recording.
    if (statvfs(settings_.filesDir.c_str(), &space) != 0) return false;
    // f_bavail counts the blocks open to ordinary users, in units of f_frsize. With 262144 blocks
    // of 4096 bytes there are 1073741824 bytes free, which is exactly 1024 megabytes and not yet
    // below a limit of 1024.
    const auto freeBytes =
        static_cast<int64_t>(space.f_bavail) * static_cast<int64_t>(space.f_frsize);
    return freeBytes < settings_.minFreeMegabytes * 1024 * 1024;
}

void Recording::requestStop(const std::string& reason) {
    {
        std::lock_guard lock(mutex_);
        // The first reason is the one that is logged, and later requests change nothing.
        if (stopRequested_) return;
        stopRequested_ = true;
        stopReason_ = reason;
    }
    wake_.notify_all();
}

void Recording::waitFinished() {
    // A thread that joins itself would deadlock, so a call from the watcher returns at once.
    if (watcher_.joinable() && watcher_.get_id() != std::this_thread::get_id()) watcher_.join();
}

void Recording::watch() {
    const int meet = order_.meetId;
    while (true) {
        {
            std::unique_lock lock(mutex_);
            // Sleeps for one interval unless a stop is requested. The lock is released before the
            // checks below, because they may call requestStop, which takes the same mutex. After
            // such a call, continue comes back here and leaves the loop at once.
            if (wake_.wait_for(lock, kWatchInterval, [&] { return stopRequested_; })) break;
        }
        if (filesFolderFull()) {
            LOG_ERROR("recording of meet", meet,
                      "stopped: the files folder is full, keeping what was recorded");
            requestStop("files folder full");
            continue;
        }
        if (!browser_->running()) {
            // The count covers the whole recording and is not reset when a browser runs well
            // again, so the sixth end stops the recording.
            if (browserRestarts_ >= kMaxBrowserRestarts) {
                LOG_ERROR("recording of meet", meet, "stopped: the browser keeps ending");
                requestStop("browser keeps ending");
                continue;
            }
            ++browserRestarts_;
            // Its helper processes (renderers, zygote) would outlive it.
            process::killGroup(browser_->pid());
            LOG_WARN("recording of meet", meet, "browser ended with",
                     browser_->status() ? browser_->status()->text() : "?", "- starting it again");
            // If this fails, browser_ still holds the ended browser, so the next turn tries again
            // and uses up another restart.
            if (auto again = startBrowser(); !again)
                LOG_ERROR("recording of meet", meet, again.error());
        }
        if (!encoder_->running()) {
            // The encoder may have ended because the disk filled after the check above, and a new
            // part would fail the same way.
            if (filesFolderFull()) continue;  // stopped above on the next turn
            if (static_cast<int>(parts_.size()) >= kMaxParts) {
                LOG_ERROR("recording of meet", meet, "stopped: the encoder keeps ending");
                requestStop("encoder keeps ending");
                continue;
            }
            LOG_WARN("recording of meet", meet, "encoder ended with",
                     encoder_->status() ? encoder_->status()->text() : "?",
                     "- continuing in a new part");
            if (auto again = startEncoder(); !again) {
                LOG_ERROR("recording of meet", meet, again.error());
                requestStop("encoder cannot start");
            }
        }
    }
    finish();
}

// Also used after a failed start, when some programs were never launched and their optionals are
// empty. The encoder goes first, while the display and sound it captures still exist, and the
// servers go after the browser that uses them.
void Recording::stopPrograms() {
    if (encoder_) encoder_->stop(SIGINT, kEncoderGrace);
    // The browser leaving takes the seat out of the meeting.
    if (browser_) browser_->stop(SIGTERM, std::chrono::milliseconds(2000));
    if (sound_) sound_->stop(SIGTERM, std::chrono::milliseconds(1000));
    if (displayServer_) displayServer_->stop(SIGTERM, std::chrono::milliseconds(1000));
}

void Recording::finish() {
    // Taken before the programs are stopped, so the time spent closing is logged apart from the
    // recorded length.
    const auto stopAt = std::chrono::steady_clock::now();
    std::string reason;
    {
        std::lock_guard lock(mutex_);
        reason = stopReason_;
    }
    stopPrograms();
    if (writesFile(order_.kind)) finishFile();
    const auto recorded = std::chrono::duration_cast<std::chrono::seconds>(stopAt - startedAt_);
    const auto closing = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - stopAt);
    LOG("recording of meet", order_.meetId, "finished (" + reason + "):", recorded.count(),
        "s recorded,", closing.count(), "ms to finish");
    std::error_code ec;
    fs::remove_all(workDir_, ec);
    // Set last: whoever sees finished() true finds the work folder cleared and the file work done.
    finished_ = true;
}

void Recording::finishFile() {
    const std::string target = settings_.filesDir + "/" + order_.fileName;
    auto done = finishParts(settings_.ffmpeg, parts_, target, workDir_, logFd_);
    if (!done)
        LOG_ERROR("recording of meet", order_.meetId, "could not be finished:", done.error());
}

}  // namespace recorder
