#include "pkg/Config/Config.hpp"
#include "pkg/logger/Log.hpp"

namespace Config {

void WarnEmptySecrets(const ConfigModel& config) {
    // Only whether a value is set is told, never the value.
    if (config.Api_secret.empty())
        LOG_WARN(
            "warning: api_secret is empty: no integration caller is admitted; set api_secret "
            "in config.yml (or API_SECRET)");
    if (config.Admin_password.empty())
        LOG_WARN(
            "warning: admin_password is empty: no administrator account is made in an empty "
            "database; set admin_password in config.yml (or ADMIN_PASSWORD)");
}

}  // namespace Config
