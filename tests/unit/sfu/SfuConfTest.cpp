// The media server's configuration text: the built-in one carries the token
// key pair whatever characters it holds, and a misspelt key is an error.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/sfu/SfuConf.hpp"

namespace {

// Parses configuration text with sfu::ParseSfuConf, which returns either the settings or an error
// string, and checks whichever is due. The text comes from BuiltInSfuConfText, from short faulty
// snippets, and from a YAML file found through an environment variable. Each test asserts which of
// the two it got before reading it.
TEST(SfuConfTest, TheBuiltInTextCarriesTheKeyPairAndTheFixedPorts) {
    const std::string secret = "s\"e:c r#e\\t: {x}";
    const auto conf = sfu::ParseSfuConf(sfu::BuiltInSfuConfText("key: one", secret));
    ASSERT_TRUE(conf.has_value()) << conf.error();
    EXPECT_EQ(conf->port, 7880);
    EXPECT_EQ(conf->rtc.portRangeStart, 20000);
    EXPECT_EQ(conf->rtc.portRangeEnd, 30000);
    EXPECT_EQ(conf->rtc.tcpPort, 7881);
    EXPECT_FALSE(conf->rtc.useExternalIp);
    EXPECT_FALSE(conf->turn.enabled);
    EXPECT_EQ(conf->turn.udpPort, 3478);
    ASSERT_EQ(conf->keys.size(), 1u);
    EXPECT_EQ(conf->keys.at("key: one"), secret);
}

TEST(SfuConfTest, RefusesUnknownKeysAndNonsense) {
    // Each reason is only a fragment of the error. An unknown nested key is named with its
    // section, as in rtc.port_range_begin, so the same word in two sections can be told apart.
    // 70000 is a valid integer but lies above 65535, the highest port.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"port: 7880\nprot: 1\n", "unknown key prot"},
        {"rtc:\n  port_range_begin: 1\n", "unknown key rtc.port_range_begin"},
        {"turn:\n  enabled: false\n  tls_port: 5349\n", "unknown key turn.tls_port"},
        {"logging:\n  levle: debug\n", "unknown key logging.levle"},
        {"port: 70000\n", "port out of range"},
        {"rtc:\n  port_range_start: 30000\n  port_range_end: 20000\n", "not a range"},
        {"keys: [a, b]\n", "keys is not a mapping"},
        {"port: seven\n", "media server configuration"},
        {"- a list\n", "not a mapping"},
    };
    for (const auto& [text, reason] : cases) {
        const auto conf = sfu::ParseSfuConf(text);
        ASSERT_FALSE(conf.has_value()) << text;
        EXPECT_NE(conf.error().find(reason), std::string::npos) << text << " -> " << conf.error();
    }
}

TEST(SfuConfTest, TheSampleFileOfTheSeparateProcessParses) {
    const char* source = std::getenv("CONVOKE_SOURCE_DIR");
    // Must come before the path is built, because making a std::string from a null pointer is
    // undefined.
    ASSERT_NE(source, nullptr);
    std::FILE* file = std::fopen((std::string(source) + "/app/sfu.yaml").c_str(), "r");
    ASSERT_NE(file, nullptr);
    std::string text;
    char buffer[4096];
    // The count is passed to append because the buffer has no terminating null and the last read
    // may be short. A count of 0, at the end of the file or on an error, ends the loop.
    for (size_t n; (n = std::fread(buffer, 1, sizeof(buffer), file)) > 0;) text.append(buffer, n);
    std::fclose(file);
    const auto conf = sfu::ParseSfuConf(text);
    ASSERT_TRUE(conf.has_value()) << conf.error();
    EXPECT_EQ(conf->port, 7880);
    EXPECT_EQ(conf->keys.count("convoke"), 1u);
}

}  // namespace
