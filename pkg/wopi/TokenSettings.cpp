/*
 * Builds the token settings from the configuration, starting from the defaults in TokenSettings
 * and replacing what the configuration supplies.
 */
#include "pkg/wopi/TokenSettings.hpp"

#include <openssl/rand.h>

#include "pkg/Config/Config.hpp"
#include "pkg/logger/Log.hpp"

namespace wopi {

TokenSettings tokenSettingsFromConfig() {
    const auto& config = Config::Get();
    TokenSettings settings;
    if (config.Office_token_ttl > 0)
        settings.lifetime = std::chrono::seconds(config.Office_token_ttl);
    settings.key = config.Office_token_key;
    if (settings.key.empty()) {
        unsigned char random[32];
        if (RAND_bytes(random, sizeof random) != 1) {
            LOG_ERROR("office token key: the random source failed; office editing is refused");
            // The key is still empty here, which issueTokenFor answers with 503.
            return settings;
        }
        // The length is passed because the raw bytes may include zeros, which would end a C string
        // early.
        settings.key.assign(reinterpret_cast<const char*>(random), sizeof random);
        LOG_WARN(
            "warning: office_token_key is empty: a random key is used, so office access tokens "
            "do not survive a restart; set office_token_key in config.yml (or OFFICE_TOKEN_KEY)");
    }
    return settings;
}

}  // namespace wopi
