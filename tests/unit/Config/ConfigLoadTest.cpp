/*
 * Checks how YAML settings are decoded, overridden from the environment and logged. Most tests
 * write a YAML text to a temporary file, load it into a fresh model through the fixture's load(),
 * then compare fields of the model or search the text held by a LogCapture. Variables and captures
 * have to be in place before the load they are meant to affect or record. The parameterised cases
 * share one YAML text and differ in a single variable, while the last test needs no file and runs
 * WarnEmptySecrets on models filled by hand.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "pkg/Config/Config.hpp"
#include "pkg/logger/LogCapture.hpp"

namespace {

namespace fs = std::filesystem;

// Sets variables for one scope and unsets them in the destructor, which also runs when a failed
// ASSERT returns early, so later tests in the process don't inherit them. It keeps the name
// pointers, not copies of the text, so the names must outlive the object, as string literals do.
class ScopedEnv {
  public:
    ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
        for (auto [name, value] : vars) {
            names_.push_back(name);
            ::setenv(name, value, 1);
        }
    }
    ~ScopedEnv() {
        for (auto* n : names_) ::unsetenv(n);
    }

  private:
    std::vector<const char*> names_;
};

class ConfigLoad : public ::testing::Test {
  protected:
    // The process id keeps test processes running side by side from overwriting each other's file.
    // Tests within one process reuse the same path in turn.
    fs::path file =
        fs::temp_directory_path() / ("convoke-config-" + std::to_string(::getpid()) + ".yml");
    // Removing a file that does not exist is not an error, so tests that never call load() can end
    // here too.
    void TearDown() override { fs::remove(file); }

    std::expected<void, std::string> load(Config::ConfigModel& c, const std::string& yaml) {
        // The unnamed stream dies at the end of this statement, which flushes and closes the file
        // before LoadFrom opens it. Opening also truncates, so a second load in the same test sees
        // nothing of the first text.
        std::ofstream(file) << yaml;
        return Config::LoadFrom(c, file.string());
    }
};

// The flag in the first entry lets variables replace file values. The rest are the fallbacks the
// cases compare with: a port of 8080 or a count of 10 after the load means the file's value
// survived.
constexpr const char* kWithOverride = R"(override_environment_variable: true
port: "8080"
max_user_count_in_room: 10
sfu_server:
  internal: false
  secret: from-file
desktop_stream:
  image_list: [one]
)";

TEST_F(ConfigLoad, FileValuesAndSectionsAreDecoded) {
    Config::ConfigModel c;
    ASSERT_TRUE(load(c, R"(port: 9000
use_json: true
client_build_version: 123456789012
ssl_domains: [a.example, b.example]
whiteboard:
  optimized: true
  optimized_interval: 2.5
upload_file:
  max_size_pwa_file: 7
unknown_key: ignored
)"));
    // The YAML holds a bare number, but the field is a string and receives its text.
    EXPECT_EQ(c.Port, "9000");
    EXPECT_TRUE(c.Use_json);
    // 123456789012 does not fit in 32 bits (the unsigned limit is 4294967295), so narrowing
    // anywhere on the way would change it.
    EXPECT_EQ(c.Client_build_version, 123456789012);
    EXPECT_EQ(c.Ssl_domains, (std::vector<std::string>{"a.example", "b.example"}));
    EXPECT_TRUE(c.Whiteboard.Optimized);
    EXPECT_DOUBLE_EQ(c.Whiteboard.OptimizedInterval, 2.5);
    EXPECT_EQ(c.UploadFile.MaxSizeWhiteboardFile, 7);
    // The YAML has no such key; the load itself fills this field in after decoding.
    EXPECT_EQ(c.OsPlatform, "linux");
}

TEST_F(ConfigLoad, EnvironmentIgnoredWithoutOverrideFlag) {
    ScopedEnv env{{"PORT", "1"}, {"SFU_INTERNAL", "true"}, {"MAX_USER_COUNT_IN_ROOM", "5"}};
    Config::ConfigModel c;
    ASSERT_TRUE(load(c, "port: \"8080\"\nmax_user_count_in_room: 10\n"));
    EXPECT_EQ(c.Port, "8080");
    // Neither the file nor the environment sets this one: SFU_INTERNAL is present but ignored, so
    // the default of false remains.
    EXPECT_FALSE(c.SfuServer.Internal);
    EXPECT_EQ(c.Max_user_count_in_room, 10);
}

struct EnvCase {
    const char* name;
    const char* variable;
    const char* value;
    std::function<void(const Config::ConfigModel&)> check;
};

class ConfigEnv : public ConfigLoad, public ::testing::WithParamInterface<EnvCase> {};

TEST_P(ConfigEnv, OverrideRule) {
    const auto& p = GetParam();
    // An empty value still creates the variable, which is how the empty-string case differs from a
    // variable that is not set at all.
    ScopedEnv env{{p.variable, p.value}};
    Config::ConfigModel c;
    ASSERT_TRUE(load(c, kWithOverride));
    p.check(c);
}

// 32-bit fields keep the low 32 bits of the parsed number: 4294967396 is 2^32 + 100 and gives 100,
// while 2147483648 is 2^31 and wraps to INT32_MIN. The 64-bit case uses 2^53 + 1, which a double
// cannot hold, so a detour through floating point would be noticed. Text with trailing letters,
// such as 12abc, is refused as a whole rather than read as 12.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigEnv,
    ::testing::Values(
        EnvCase{"BoolT", "SFU_INTERNAL", "T", [](auto& c) { EXPECT_TRUE(c.SfuServer.Internal); }},
        EnvCase{"BoolYesRejected", "SFU_INTERNAL", "yes",
                [](auto& c) { EXPECT_FALSE(c.SfuServer.Internal); }},
        EnvCase{"EmptyDoesNotClear", "PORT", "", [](auto& c) { EXPECT_EQ(c.Port, "8080"); }},
        EnvCase{"StringReplaced", "PORT", "9999", [](auto& c) { EXPECT_EQ(c.Port, "9999"); }},
        EnvCase{"Int32KeepsLowBits", "MAX_USER_COUNT_IN_ROOM", "4294967396",
                [](auto& c) { EXPECT_EQ(c.Max_user_count_in_room, 100); }},
        EnvCase{"Int32WrapsNegative", "MAX_USER_COUNT_IN_ROOM", "2147483648",
                [](auto& c) { EXPECT_EQ(c.Max_user_count_in_room, INT32_MIN); }},
        EnvCase{"IntBadTextKeepsFile", "MAX_USER_COUNT_IN_ROOM", "12abc",
                [](auto& c) { EXPECT_EQ(c.Max_user_count_in_room, 10); }},
        EnvCase{"IntPlusSign", "MAX_USER_COUNT_IN_ROOM", "+42",
                [](auto& c) { EXPECT_EQ(c.Max_user_count_in_room, 42); }},
        EnvCase{"Int64", "CLIENT_BUILD_VERSION", "9007199254740993",
                [](auto& c) { EXPECT_EQ(c.Client_build_version, 9007199254740993LL); }},
        EnvCase{"Float", "WHITEBOARD_OPTIMIZED_INTERVAL", "0.25",
                [](auto& c) { EXPECT_DOUBLE_EQ(c.Whiteboard.OptimizedInterval, 0.25); }},
        EnvCase{"ListTrimmedWithEmptyEntry", "DESKTOP_STREAM_IMAGE_LIST",
                " chrome ,  firefox,,vlc ",
                [](auto& c) {
                    // The text is split at commas and each piece is trimmed. The two adjacent
                    // commas yield an empty entry that is kept, giving four entries that replace
                    // the file's single one.
                    EXPECT_EQ(c.DesktopStream.ImageList,
                              (std::vector<std::string>{"chrome", "firefox", "", "vlc"}));
                }},
        EnvCase{"SectionFieldReached", "SFU_SECRET", "from-env",
                [](auto& c) { EXPECT_EQ(c.SfuServer.Secret, "from-env"); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConfigLoad, BadEnvironmentValueIsLoggedAndOthersStillApply) {
    ScopedEnv env{{"SFU_INTERNAL", "yes"}, {"PORT", "7000"}};
    logger::LogCapture log;
    Config::ConfigModel c;
    ASSERT_TRUE(load(c, kWithOverride));
    // The bad boolean is reported and passed over; the load still succeeds and goes on to apply
    // PORT.
    EXPECT_TRUE(log.contains("Error setting field Internal with env var SFU_INTERNAL:"));
    EXPECT_TRUE(log.contains("Override Port with environment variable PORT = 7000"));
    EXPECT_EQ(c.Port, "7000");
}

TEST_F(ConfigLoad, SecretsNeverReachTheLog) {
    // Every value contains the same fragment, so one search of the log below covers all seven
    // variables.
    ScopedEnv env{{"SFU_SECRET", "s3cr3t-sfu"},
                  {"API_SECRET", "s3cr3t-api"},
                  {"CONNECTION_STRING", "postgres://u:s3cr3t-db@h/db"},
                  {"RECORDER_TOKEN_KEY", "s3cr3t-tok"},
                  {"ADMIN_PASSWORD", "s3cr3t-admin"},
                  {"DESKTOP_STREAM_HOST_API_SECRET", "s3cr3t-ds"},
                  {"OFFICE_TOKEN_KEY", "s3cr3t-office"}};
    logger::LogCapture log;
    Config::ConfigModel c;
    ASSERT_TRUE(load(c, kWithOverride));
    EXPECT_EQ(c.SfuServer.Secret, "s3cr3t-sfu");
    EXPECT_EQ(c.Office_token_key, "s3cr3t-office");
    EXPECT_EQ(log.text().find("s3cr3t"), std::string::npos) << log.text();
    // The value being replaced is a secret as well, so the old one from the file must not be
    // logged either.
    EXPECT_EQ(log.text().find("from-file"), std::string::npos) << log.text();
    EXPECT_TRUE(log.contains("Override Secret with environment variable SFU_SECRET = ******"));
}

TEST_F(ConfigLoad, EmptyDocumentIsAnErrorAndStopsTheLoad) {
    for (const char* text : {"", "# only a comment\n", "---\n"}) {
        logger::LogCapture log;
        Config::ConfigModel c;
        EXPECT_FALSE(load(c, text)) << text;
        // An empty platform shows that the load stopped before the step that fills it in.
        EXPECT_EQ(c.OsPlatform, "") << text;
        EXPECT_FALSE(log.contains("os is")) << text;
    }
}

TEST_F(ConfigLoad, MissingFileIsAnError) {
    Config::ConfigModel c;
    EXPECT_FALSE(Config::LoadFrom(c, "/nonexistent/config.yml"));
    EXPECT_EQ(c.OsPlatform, "");
}

TEST_F(ConfigLoad, WrongTypeIsAnErrorButOtherKeysAreKept) {
    Config::ConfigModel c;
    // The bad key sits between two good ones, so the checks below show that decoding goes on past
    // it and that the error names the key.
    auto result = load(c, "port: \"1\"\nmax_user_count_in_room: lots\nuse_json: true\n");
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("max_user_count_in_room"), std::string::npos);
    EXPECT_EQ(c.Port, "1");
    EXPECT_TRUE(c.Use_json);
}

TEST_F(ConfigLoad, DerivedFieldsInTheFileHaveNoEffect) {
    Config::ConfigModel c;
    ASSERT_TRUE(load(c, "osplatform: win\nupload_file:\n  officetopdfconvert: true\n"));
    EXPECT_EQ(c.OsPlatform, "linux");
    // The expected value depends on whether the machine running the test has this program, not on
    // the true in the YAML.
    EXPECT_EQ(c.UploadFile.OfficeToPdfConvert, fs::exists("/usr/bin/soffice"));
}

TEST_F(ConfigLoad, NoDomainSelectOnlyForAnEmptyList) {
    {
        logger::LogCapture log;
        Config::ConfigModel c;
        ASSERT_TRUE(load(c, "port: \"1\"\n"));
        EXPECT_TRUE(log.contains("no domain select"));
    }
    {
        logger::LogCapture log;
        Config::ConfigModel c;
        ASSERT_TRUE(load(c, "ssl_domains: [x.example]\n"));
        EXPECT_FALSE(log.contains("no domain select"));
        EXPECT_TRUE(log.contains("auto ssl  domains:  [x.example]"));
    }
}

TEST_F(ConfigLoad, SectionsPrintInDeclarationOrderWithMasks) {
    logger::LogCapture log;
    Config::ConfigModel c;
    ASSERT_TRUE(load(c, R"(sfu_server:
  internal: true
  url: wss://media.example
  run: auto
  apikey: key
  secret: hidden
  port: "7880"
recorder:
  enable: true
  host: http://rec
  host_api_secret: a
  token_key: b
whiteboard:
  optimized_interval: 30
)"));
    EXPECT_TRUE(log.contains("sfu server :  {true wss://media.example auto key ****** 7880}"))
        << log.text();
    // The YAML sets only the first four recorder fields; the last four printed values are
    // defaults.
    EXPECT_TRUE(
        log.contains("recorder settings {true http://rec ****** ****** 30 false recordings 2}"))
        << log.text();
    // The newline in the searched text pins the end of the number, so 30.0 or 300 would not match.
    EXPECT_TRUE(log.contains("Board optimized interval  :  30\n")) << log.text();
}

}  // namespace

namespace {

TEST(EmptySecrets, EachEmptySettingIsWarnedOfWithoutItsValue) {
    struct Case {
        const char* apiSecret;
        const char* adminPassword;
        bool warnsApi;
        bool warnsAdmin;
    };
    // All four combinations are tried, so a warning tied to the wrong field or to both at once
    // shows up.
    const Case cases[] = {
        {"", "", true, true},
        {"api-s3cr3t", "", false, true},
        {"", "admin-s3cr3t", true, false},
        {"api-s3cr3t", "admin-s3cr3t", false, false},
    };
    for (const auto& c : cases) {
        Config::ConfigModel config;
        config.Api_secret = c.apiSecret;
        config.Admin_password = c.adminPassword;
        logger::LogCapture log;
        Config::WarnEmptySecrets(config);
        const std::string text = log.text();
        EXPECT_EQ(text.find("api_secret is empty") != std::string::npos, c.warnsApi) << text;
        EXPECT_EQ(text.find("admin_password is empty") != std::string::npos, c.warnsAdmin) << text;
        EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
    }
}

}  // namespace
