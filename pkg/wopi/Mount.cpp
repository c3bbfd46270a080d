/*
 * Builds the host's options from the configuration and registers the token endpoint and the host
 * with the same token settings.
 */
#include <algorithm>

#include "pkg/Config/Config.hpp"
#include "pkg/wopi/Host.hpp"
#include "pkg/wopi/TokenEndpoint.hpp"

namespace wopi {

void Mount(http::Router& router) {
    HostOptions options;
    // The setting is in MiB: 100 becomes 104857600 bytes. A negative value becomes 0, which
    // refuses any body that is not empty, instead of wrapping to a huge limit.
    options.maxSaveBytes = std::uint64_t(std::max(0, Config::Get().Office_max_save_size)) << 20;
    options.tokens = tokenSettingsFromConfig();
    // Must come before the host's line, which moves `options` away.
    router.handle("/wopi/token", NewTokenEndpoint(options.tokens));
    router.handle("/wopi/files/", NewHost(std::move(options)));
}

}  // namespace wopi
