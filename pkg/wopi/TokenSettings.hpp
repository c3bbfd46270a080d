#pragma once
// The key and lifetime of the office access tokens, fixed at start.
#include <chrono>
#include <string>

namespace wopi {

struct TokenSettings {
    std::string key;
    std::chrono::seconds lifetime{36000};
};

// The settings from Office_token_key and Office_token_ttl. Without a key a
// random one is made, and the log says (once, never the key) that tokens then
// do not survive a restart; a lifetime that is not positive takes the default.
TokenSettings tokenSettingsFromConfig();

}  // namespace wopi
