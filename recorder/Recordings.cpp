/*
 * Keeps the list of live recordings and holds their number to the configured limit. A start
 * reserves its place under the lock, brings the programs up without it, and then takes the lock
 * again to turn the place into an entry. Finished recordings are not removed by themselves but
 * dropped on the next start or count.
 */
#include "recorder/Recordings.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <unistd.h>

#include "lib/logging/Log.hpp"

namespace recorder {

Recordings::Recordings(Settings settings) : settings_(std::move(settings)) {}

Recordings::~Recordings() {
    stopAll();
}

// The caller must hold mutex_. Destroying an entry joins its watcher, which is quick because
// finished_ is the last thing the watcher sets.
void Recordings::forgetFinished() {
    std::erase_if(recordings_, [](const auto& r) { return r->finished(); });
}

int Recordings::running() {
    std::lock_guard lock(mutex_);
    forgetFinished();
    return static_cast<int>(recordings_.size()) + starting_;
}

std::expected<void, StartRefused> Recordings::start(const StartOrder& order) {
    std::string workDir;
    {
        std::lock_guard lock(mutex_);
        forgetFinished();
        // Starts still under way count too. With a limit of 2, one running and one starting, a
        // third is refused.
        if (static_cast<int>(recordings_.size()) + starting_ >= settings_.maxParallel)
            return std::unexpected(StartRefused{
                true, fmt::format("{} recordings run already, the most this service takes",
                                  settings_.maxParallel)});
        ++starting_;
        // The counter keeps the folders of two recordings of the same meeting apart.
        workDir = fmt::format("{}/{}-{}-{}", settings_.workDir, getpid(), order.meetId, ++next_);
    }
    auto recording = std::make_shared<Recording>(settings_, order, workDir);
    auto started = recording->start();
    std::lock_guard lock(mutex_);
    --starting_;
    if (!started) {
        LOG_ERROR("recording of meet", order.meetId, "could not start:", started.error());
        return std::unexpected(StartRefused{false, started.error()});
    }
    recordings_.push_back(std::move(recording));
    return {};
}

int Recordings::stop(int32_t meetId) {
    std::lock_guard lock(mutex_);
    int asked = 0;
    for (const auto& r : recordings_)
        if (r->order().meetId == meetId && !r->finished()) {
            r->requestStop("stop requested");
            // A recording that was asked before but is still finishing is counted again.
            ++asked;
        }
    return asked;
}

void Recordings::stopAll() {
    std::vector<std::shared_ptr<Recording>> all;
    {
        std::lock_guard lock(mutex_);
        // Waiting on a copy leaves the lock free while files are finished.
        all = recordings_;
    }
    // All are asked before the first wait, so they finish side by side and not one after another.
    for (const auto& r : all) r->requestStop("service stopping");
    for (const auto& r : all) r->waitFinished();
}

}  // namespace recorder
