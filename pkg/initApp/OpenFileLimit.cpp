#include <sys/resource.h>

#include <cerrno>
#include <system_error>

#include "pkg/initApp/Start.hpp"
#include "pkg/logger/Log.hpp"

namespace initApp {

void RaiseOpenFileLimit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= limit.rlim_max) return;
    // The common soft limit (1024) is a few hundred connections with their
    // files and database sessions; the hard limit is what the operator allows.
    const rlim_t soft = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
        LOG("cannot raise the open file limit from", soft,
            std::error_code(errno, std::generic_category()).message());
}

}  // namespace initApp
