// The settings record tells the real-time codec which encoding the process
// uses: Use_json, as it reads at each use.
#include <gtest/gtest.h>

#include "dto/RealtimeCodec.hpp"
#include "pkg/Config/Config.hpp"

namespace {

TEST(RealtimeEncoding, FollowsUseJson) {
    auto& settings = Config::Settings();
    const bool saved = settings.Use_json;

    settings.Use_json = true;
    EXPECT_EQ(dto::ConfiguredEncoding(), dto::Encoding::Json);
    settings.Use_json = false;
    EXPECT_EQ(dto::ConfiguredEncoding(), dto::Encoding::Binary);

    settings.Use_json = saved;
}

}  // namespace
