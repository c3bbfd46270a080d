/*
 * Turns YAML text and environment variables into one checked Settings value, or into an error
 * text. A table of fields, each pointing into the Settings being filled, drives both passes: the
 * file's values are written first, then the environment's over them through the same conversion.
 * The limits are checked last, on the merged result, so either source may supply a required value.
 * The first problem found ends the work, and no half-filled Settings is returned.
 */
#include "recorder/Settings.hpp"

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "lib/http/Server.hpp"
#include "lib/secret/Secret.hpp"

namespace recorder {

namespace {

struct SettingField {
    const char* key;          // YAML key
    const char* environment;  // variable that overrides it
    bool secret;
    std::variant<std::string*, int32_t*, int64_t*> target;
};

// The targets point into `s`, so the table is good only while that object stays where it is;
// parseSettings is done with it before returning the settings. A new setting needs a row here to
// be read from both sources.
std::vector<SettingField> fieldsOf(Settings& s) {
    return {
        {"listen", "RECORDER_LISTEN", false, &s.listen},
        {"host_api_secret", "RECORDER_HOST_API_SECRET", true, &s.hostApiSecret},
        {"token_key", "RECORDER_TOKEN_KEY", true, &s.tokenKey},
        {"meet_server", "RECORDER_MEET_SERVER", false, &s.meetServer},
        {"files_dir", "RECORDER_FILES_DIR", false, &s.filesDir},
        {"work_dir", "RECORDER_WORK_DIR", false, &s.workDir},
        {"max_parallel", "RECORDER_MAX_PARALLEL", false, &s.maxParallel},
        {"width", "RECORDER_WIDTH", false, &s.width},
        {"height", "RECORDER_HEIGHT", false, &s.height},
        {"framerate", "RECORDER_FRAMERATE", false, &s.framerate},
        {"min_free_mb", "RECORDER_MIN_FREE_MB", false, &s.minFreeMegabytes},
        {"chromium", "RECORDER_CHROMIUM", false, &s.chromium},
        {"ffmpeg", "RECORDER_FFMPEG", false, &s.ffmpeg},
        {"xvfb", "RECORDER_XVFB", false, &s.xvfb},
        {"pulseaudio", "RECORDER_PULSEAUDIO", false, &s.pulseaudio},
    };
}

template <typename Number>
std::expected<void, std::string> parseNumber(std::string_view text, Number* into) {
    Number value{};
    // from_chars takes no leading blanks or plus sign and stops at the first character it cannot
    // use, so the end has to be compared too: "30" gives 30, "30fps" stops at the f and is
    // refused, and a number too large for the type comes back as an error. The target keeps its
    // old value in these cases.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        return std::unexpected(fmt::format("\"{}\" is not a whole number", text));
    *into = value;
    return {};
}

std::expected<void, std::string> assign(SettingField& field, std::string_view text) {
    auto result = std::visit(
        [&](auto* target) -> std::expected<void, std::string> {
            using T = std::remove_pointer_t<decltype(target)>;
            // Text is stored as it stands, even when empty, and cannot fail; so the errors that
            // quote a value come from numbers and never show a secret.
            if constexpr (std::is_same_v<T, std::string>) {
                *target = std::string(text);
                return {};
            } else {
                return parseNumber(text, target);
            }
        },
        field.target);
    if (!result) return std::unexpected(fmt::format("{}: {}", field.key, result.error()));
    return {};
}

std::expected<bool, std::string> overridesAllowed(const YAML::Node& root) {
    const YAML::Node flag = root["override_environment_variable"];
    // A missing flag means yes, but a flag present without a value does not convert to bool and is
    // refused.
    if (!flag) return true;
    try {
        return flag.as<bool>();
    } catch (const YAML::Exception&) {
        return std::unexpected("override_environment_variable: not true or false");
    }
}

}  // namespace

std::optional<std::string> processEnvironment(std::string_view name) {
    // getenv needs a terminated string, which a string_view does not promise. A variable set to
    // nothing is returned as empty text, not as missing.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::expected<Settings, std::string> parseSettings(std::string_view yaml,
                                                   const EnvironmentLookup& environment) {
    YAML::Node root;
    try {
        root = YAML::Load(std::string(yaml));
    } catch (const YAML::Exception& e) {
        return std::unexpected(std::string("not YAML: ") + e.what());
    }
    // An empty text loads as null and is accepted: the defaults stay, and the secrets then have to
    // come from the environment.
    if (!root.IsNull() && !root.IsMap()) return std::unexpected("not a YAML mapping");
    Settings settings;
    std::vector<SettingField> fields = fieldsOf(settings);
    for (SettingField& field : fields) {
        const YAML::Node node = root[field.key];
        // A key written without a value keeps the default, as a missing key does.
        if (!node || node.IsNull()) continue;
        if (!node.IsScalar())
            return std::unexpected(fmt::format("{}: not a single value", field.key));
        if (auto set = assign(field, node.Scalar()); !set) return std::unexpected(set.error());
    }
    const auto overrides = overridesAllowed(root);
    if (!overrides) return std::unexpected(overrides.error());
    if (*overrides)
        for (SettingField& field : fields)
            if (auto value = environment(field.environment))
                if (auto set = assign(field, *value); !set)
                    return std::unexpected(fmt::format("{} ({})", set.error(), field.environment));
    if (auto checked = checkSettings(settings); !checked) return std::unexpected(checked.error());
    return settings;
}

std::expected<Settings, std::string> loadSettings(const std::string& path,
                                                  const EnvironmentLookup& environment) {
    std::ifstream file(path);
    if (!file) return std::unexpected(fmt::format("cannot read {}", path));
    std::stringstream text;
    text << file.rdbuf();
    auto settings = parseSettings(text.str(), environment);
    if (!settings) return std::unexpected(fmt::format("{}: {}", path, settings.error()));
    return settings;
}

std::expected<void, std::string> checkSettings(const Settings& s) {
    if (s.hostApiSecret.empty()) return std::unexpected("host_api_secret is empty");
    if (s.tokenKey.empty()) return std::unexpected("token_key is empty");
    // Parsed here just to test it; main relies on this when it uses the parsed address without
    // another check.
    if (auto address = http::parseListenAddress(s.listen); !address)
        return std::unexpected("listen: " + address.error());
    if (!s.meetServer.starts_with("http://") && !s.meetServer.starts_with("https://"))
        return std::unexpected("meet_server is not an http:// or https:// address");
    if (s.filesDir.empty()) return std::unexpected("files_dir is empty");
    if (s.workDir.empty()) return std::unexpected("work_dir is empty");
    if (s.maxParallel < 1 || s.maxParallel > 64)
        return std::unexpected("max_parallel is not between 1 and 64");
    // Odd sizes fail even inside the limits: 1280x720 passes, 1281x720 does not, and 160x120 is
    // the smallest accepted.
    if (s.width < 160 || s.width > 3840 || s.width % 2 != 0 || s.height < 120 || s.height > 2160 ||
        s.height % 2 != 0)
        return std::unexpected("width and height are not even sizes up to 3840x2160");
    if (s.framerate < 1 || s.framerate > 60)
        return std::unexpected("framerate is not between 1 and 60");
    if (s.minFreeMegabytes < 0) return std::unexpected("min_free_mb is negative");
    return {};
}

std::string describe(const Settings& s) {
    return fmt::format(
        "listen={} meet_server={} files_dir={} work_dir={} max_parallel={} "
        "size={}x{}@{} min_free_mb={} host_api_secret={} token_key={}",
        s.listen, s.meetServer, s.filesDir, s.workDir, s.maxParallel, s.width, s.height,
        s.framerate, s.minFreeMegabytes, secret::MaskSecret(s.hostApiSecret),
        secret::MaskSecret(s.tokenKey));
}

}  // namespace recorder
