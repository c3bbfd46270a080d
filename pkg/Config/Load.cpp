/*
 * Fills the process-wide settings from config.yml and the environment, then logs the result.
 * Load() applies LoadFrom() to the single object behind Settings(); LoadFrom() can also fill any
 * other ConfigModel. The steps depend on each other: the file decides whether the environment is
 * applied, the platform decides which office path is probed, and logging comes last so that it
 * shows the final values.
 */
#include <filesystem>
#include <fstream>
#include <sstream>

#include "dto/RealtimeCodec.hpp"
#include "pkg/Config/Config.hpp"
#include "pkg/logger/Log.hpp"

namespace Config {

namespace {

dto::Encoding encodingFromSettings() {
    return Get().Use_json ? dto::Encoding::Json : dto::Encoding::Binary;
}

}  // namespace

// The static is initialised once, on the first call, even when threads race for it, so the
// encoding source is registered exactly once. The reference stays the same for the rest of the
// process.
ConfigModel& Settings() {
    // From the moment the settings exist, the real-time codec's process-wide
    // encoding is the one Use_json names, as it reads at each use.
    static ConfigModel settings = [] {
        dto::setEncodingSource(&encodingFromSettings);
        return ConfigModel{};
    }();
    return settings;
}

std::expected<void, std::string> Load() {
    return LoadFrom(Settings(), "config.yml");
}

// Failures are logged here and also returned, so a caller need not log them again. A failure while
// decoding or applying the environment can leave config partly filled, and the steps after it do
// not run.
std::expected<void, std::string> LoadFrom(ConfigModel& config, const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        std::string error =
            "open " + path + ": " + std::error_code(errno, std::generic_category()).message();
        LOG(error);
        return std::unexpected(error);
    }
    std::stringstream text;
    text << file.rdbuf();
    if (auto decoded = decodeYaml(config, text.str()); !decoded) {
        LOG(decoded.error());
        return decoded;
    }
    // The flag has just been decoded from the file. Variables are applied after the YAML values
    // and so win over them.
    if (config.Override_environment_variable) {
        if (auto applied = overrideWithEnvVars(config); !applied) {
            LOG("Error loading environment variables:", applied.error());
            return applied;
        }
    }
#ifdef _WIN32
    config.OsPlatform = "win";
#else
    config.OsPlatform = "linux";
#endif
    checkOfficeInstall(config);
    logSettings(config);
    return {};
}

// Relies on OsPlatform being set already: any value other than "win" selects the Linux path. The
// result replaces whatever OfficeToPdfConvert held before.
void checkOfficeInstall(ConfigModel& config) {
    std::string path = config.OsPlatform == "win"
                           ? R"(C:\Program Files\LibreOffice\program\soffice.exe)"
                           : "/usr/bin/soffice";
    LOG("checkOfficeInstall :: ", path);
    std::error_code ec;
    // The error_code overload reports trouble instead of throwing. A file that is merely absent
    // leaves ec clear, hence the fixed text in the log line below.
    if (std::filesystem::exists(path, ec)) {
        config.UploadFile.OfficeToPdfConvert = true;
    } else {
        LOG("stat " + path + ": " + (ec ? ec.message() : std::string("no such file or directory")));
        config.UploadFile.OfficeToPdfConvert = false;
    }
}

// Prints a chosen subset. Connection_string, Api_secret, Admin_password and Office_token_key are
// left out; a setting added to the field table does not appear here by itself unless it belongs to
// a section logged whole.
void logSettings(const ConfigModel& c) {
    LOG("os is : ", c.OsPlatform);
    LOG("auto ssl  : ", c.Auto_ssl);
    LOG("auto ssl  domains: ", c.Ssl_domains);
    if (c.Ssl_domains.empty()) LOG("no domain select");
    LOG("app port  : ", c.Port);
    LOG("use json messaging  : ", c.Use_json);
    LOG("sfu server : ", c.SfuServer);
    LOG("office_enable  : ", c.Office_enable);
    LOG("office_url  : ", c.Office_url);
    LOG("Board optimized enable  : ", c.Whiteboard.Optimized);
    LOG("Board optimized url  : ", c.Whiteboard.OptimizedUrl);
    LOG("Board optimized type  : ", c.Whiteboard.OptimizedType);
    LOG("Board optimized interval  : ", c.Whiteboard.OptimizedInterval);
    LOG("Client_build_version  : ", c.Client_build_version);
    LOG("Max_user_count_in_room  : ", c.Max_user_count_in_room);
    LOG("file upload settings", c.UploadFile);
    LOG("recorder settings", c.Recorder);
    LOG("DesktopStream settings", c.DesktopStream);
    LOG("DesktopStream image List  ", c.DesktopStream.ImageList);
    LOG("DesktopStream image List count ", c.DesktopStream.ImageList.size());
}

}  // namespace Config
