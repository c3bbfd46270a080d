#pragma once
// One recording: its own display, sound server and browser profile, the
// browser on the seat link, and the encoder capturing them. A watcher thread
// looks after the programs while it runs: a browser that dies is started
// again, an encoder that dies continues into a numbered part, a files folder
// running out of room stops it with what was recorded kept. On stop the
// encoder finishes its part, the browser leaves (so the seat leaves the
// meeting) and the parts become one ordinary MP4 named as ordered.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "recorder/Child.hpp"
#include "recorder/Orders.hpp"
#include "recorder/Settings.hpp"

namespace recorder {

class Recording {
  public:
    // `workDir` is this recording's own folder (made by start, removed once finished).
    Recording(const Settings& settings, StartOrder order, std::string workDir);
    ~Recording();
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

    // Brings display, sound, browser and encoder up; on failure nothing is
    // left running and the error says which step failed.
    std::expected<void, std::string> start();
    // Asks the watcher to finish; returns at once.
    void requestStop(const std::string& reason);
    // Blocks until the recording is finished (file in place, programs gone).
    void waitFinished();
    bool finished() const { return finished_; }
    const StartOrder& order() const { return order_; }
    // The browser's process group, for a look from outside (benchmarks, tests).
    pid_t browserPid() const { return browserPid_; }

  private:
    std::expected<void, std::string> startDisplay();
    std::expected<void, std::string> startSound();
    std::expected<void, std::string> startBrowser();
    std::expected<void, std::string> startEncoder();
    std::string partPath(int number) const;
    bool filesFolderFull() const;
    void watch();
    void finish();
    void finishFile();
    void stopPrograms();

    Settings settings_;
    StartOrder order_;
    std::string workDir_;
    int logFd_ = -1;
    int display_ = -1;
    std::string soundSocket_;
    std::optional<Child> displayServer_, sound_, browser_, encoder_;
    std::vector<std::string> parts_;
    int browserRestarts_ = 0;
    std::atomic<pid_t> browserPid_{-1};
    std::chrono::steady_clock::time_point startedAt_;

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopRequested_ = false;
    std::string stopReason_;
    std::atomic<bool> finished_{false};
    std::thread watcher_;
};

}  // namespace recorder
