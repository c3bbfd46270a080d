// The service's settings: file, then environment over it, then the checks
// that keep it from running without secrets or with unusable limits.
#include <gtest/gtest.h>

#include <map>

#include "recorder/Settings.hpp"

namespace {

// The two settings without a usable default. It ends in a newline so that tests can append further
// lines directly.
const std::string kMinimal = "host_api_secret: hs\ntoken_key: tk\n";

// Stands in for the process environment. The lambda keeps its own copy of the map, so it remains
// usable after the argument is gone. An unset name gives nullopt, which differs from a variable
// set to empty text.
recorder::EnvironmentLookup environmentOf(std::map<std::string, std::string> values) {
    return [values](std::string_view name) -> std::optional<std::string> {
        auto it = values.find(std::string(name));
        if (it == values.end()) return std::nullopt;
        return it->second;
    };
}

TEST(RecorderSettings, DefaultsFileAndEnvironment) {
    // Neither source names these settings, so the values below are the built-in defaults.
    auto defaults = recorder::parseSettings(kMinimal, environmentOf({}));
    ASSERT_TRUE(defaults) << defaults.error();
    EXPECT_EQ(defaults->maxParallel, 2);
    EXPECT_EQ(defaults->width, 1280);
    EXPECT_EQ(defaults->height, 720);
    EXPECT_EQ(defaults->framerate, 30);
    EXPECT_EQ(defaults->filesDir, "recordings");

    // Both sources set the limit and the environment wins, 5 over 3. Settings that only the file
    // names keep the file's value.
    auto both = recorder::parseSettings(
        kMinimal + "max_parallel: 3\nfiles_dir: /srv/rec\nmeet_server: https://meet.example\n",
        environmentOf({{"RECORDER_MAX_PARALLEL", "5"}, {"RECORDER_TOKEN_KEY", "from-env"}}));
    ASSERT_TRUE(both) << both.error();
    EXPECT_EQ(both->maxParallel, 5);
    EXPECT_EQ(both->tokenKey, "from-env");
    EXPECT_EQ(both->filesDir, "/srv/rec");
    EXPECT_EQ(both->meetServer, "https://meet.example");

    // The file itself can switch the environment off. The 5 is then ignored and the default 2
    // stands.
    auto fileOnly = recorder::parseSettings(kMinimal + "override_environment_variable: false\n",
                                            environmentOf({{"RECORDER_MAX_PARALLEL", "5"}}));
    ASSERT_TRUE(fileOnly);
    EXPECT_EQ(fileOnly->maxParallel, 2);
}

TEST(RecorderSettings, RefusesWhatCannotRun) {
    struct Case {
        std::string yaml;
        std::map<std::string, std::string> environment;
        const char* mentions;
    };
    // An empty environment value replaces the file's "hs" and is then refused, instead of falling
    // back to it. A bad number from the environment is reported under the variable's name, not the
    // file key. "- a list" is valid YAML but has no keys at the top level.
    const std::vector<Case> cases = {
        {"token_key: tk\n", {}, "host_api_secret"},
        {"host_api_secret: hs\n", {}, "token_key"},
        {kMinimal, {{"RECORDER_HOST_API_SECRET", ""}}, "host_api_secret"},
        {kMinimal + "max_parallel: 0\n", {}, "max_parallel"},
        {kMinimal, {{"RECORDER_MAX_PARALLEL", "two"}}, "RECORDER_MAX_PARALLEL"},
        {kMinimal + "width: 1281\n", {}, "width"},
        {kMinimal + "framerate: 0\n", {}, "framerate"},
        {kMinimal + "listen: nowhere\n", {}, "listen"},
        {kMinimal + "meet_server: ftp://x\n", {}, "meet_server"},
        {kMinimal + "max_parallel: [1]\n", {}, "max_parallel"},
        {"- a list\n", {}, "mapping"},
        {"key: [unclosed\n", {}, "YAML"},
    };
    for (const auto& c : cases) {
        auto settings = recorder::parseSettings(c.yaml, environmentOf(c.environment));
        ASSERT_FALSE(settings) << c.yaml;
        // The message has to name the setting at fault, so that an operator can find it.
        EXPECT_NE(settings.error().find(c.mentions), std::string::npos) << settings.error();
    }
}

TEST(RecorderSettings, TheLogLineMasksBothSecrets) {
    // The values are distinctive, so a find cannot hit a key name or other text in the line by
    // accident.
    auto settings = recorder::parseSettings(
        "host_api_secret: visible-host-secret\ntoken_key: visible-token-key\n", environmentOf({}));
    ASSERT_TRUE(settings);
    const std::string line = recorder::describe(*settings);
    EXPECT_EQ(line.find("visible-host-secret"), std::string::npos);
    EXPECT_EQ(line.find("visible-token-key"), std::string::npos);
}

TEST(RecorderSettings, AMissingFileIsAnError) {
    // An unreadable path is reported as an error and does not fall back to defaults.
    EXPECT_FALSE(recorder::loadSettings("/nonexistent/recorder.yml", environmentOf({})));
}

}  // namespace
