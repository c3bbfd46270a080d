#include "routes.hpp"

#include <condition_variable>
#include <mutex>

#include "pkg/logger/Log.hpp"

namespace app {

void setupHttpServer() {
    // The HTTP front door is not built yet: keep the process alive until a signal ends it.
    LOG("http server is not part of this build; waiting for a termination signal");
    std::mutex mutex;
    std::condition_variable forever;
    std::unique_lock lock(mutex);
    forever.wait(lock, [] { return false; });
}

}  // namespace app
