#pragma once
// The recordings this service runs, at most max_parallel at once: a start
// beyond that is refused before anything is started, so the meeting server
// books nothing. A stop finishes every recording of the meeting it names.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "recorder/Orders.hpp"
#include "recorder/Recording.hpp"
#include "recorder/Settings.hpp"

namespace recorder {

// Why a start was not taken.
struct StartRefused {
    bool busy = false;  // the limit was reached (nothing was tried)
    std::string message;
};

class Recordings {
  public:
    explicit Recordings(Settings settings);
    ~Recordings();  // finishes every recording

    // Blocks while the programs come up (seconds): call it off the I/O threads.
    std::expected<void, StartRefused> start(const StartOrder& order);
    // The number of recordings asked to finish.
    int stop(int32_t meetId);
    void stopAll();
    int running();

  private:
    void forgetFinished();

    Settings settings_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<Recording>> recordings_;
    int starting_ = 0;
    uint64_t next_ = 0;
};

}  // namespace recorder
