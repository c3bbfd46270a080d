// What a participant may put on the board: which update texts pass, the
// page bound, how often a connection is sent a page again, and the settings
// that set those bounds.
#include <gtest/gtest.h>

#include "pkg/Config/Config.hpp"
#include "pkg/meeting/User.hpp"
#include "pkg/whiteboard/ProfessionalWhiteboard.hpp"
#include "pkg/whiteboard/Services.hpp"
#include "pkg/whiteboard/Templates.hpp"
#include "pkg/whiteboard/UpdateCheck.hpp"

namespace {

// Yjs updates written by yjs: an empty one (two bytes) and one of 16 bytes.
const std::string kEmptyUpdate = "AAA=";
const std::string kTextUpdate = "AQEHAAQBAXQGbWVyZ2VkAA==";

TEST(WhiteboardUpdateCheck, OnlyReadableYjsUpdatesWithinTheBoundPass) {
    struct Case {
        const char* name;
        std::string text;
        size_t maxBytes;
        const char* word;  // nullptr: accepted
    };
    const std::vector<Case> cases = {
        {"empty update", kEmptyUpdate, 1024, nullptr},
        {"text update", kTextUpdate, 1024, nullptr},
        {"update exactly at the bound", kTextUpdate, 16, nullptr},
        {"update one byte above the bound", kTextUpdate, 15, "updateTooLarge"},
        {"the single byte 0xff", "/w==", 1024, "notYjsUpdate"},
        {"not base64", "not base64!", 1024, "notYjsUpdate"},
        {"empty text", "", 1024, "notYjsUpdate"},
        {"update cut short", "AQEHAAQBAXQGbWVyZ2Vk", 1024, "notYjsUpdate"},
        {"trailing byte", "AQEHAAQBAXQGbWVyZ2VkAAA=", 1024, "notYjsUpdate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto checked = whiteboard::CheckUpdate(c.text, c.maxBytes);
        if (!c.word) {
            ASSERT_TRUE(checked) << checked.error().detail;
            EXPECT_EQ(*checked, whiteboard::DecodedSize(c.text));
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error().word, c.word);
        }
    }
    // The templates every page starts from are updates too.
    EXPECT_TRUE(whiteboard::CheckUpdate(whiteboard::TemplateA, 1 << 20));
    EXPECT_TRUE(whiteboard::CheckUpdate(whiteboard::TemplateB, 1 << 20));
}

TEST(WhiteboardPageBound, AnUpdateThatWouldOverfillThePageIsRefusedAndChangesNothing) {
    auto files = std::make_shared<meeting::Files>();
    files->Files[0] = std::make_shared<main::FileModel>();
    files->Files[0]->set_page_count(2);
    const auto board = whiteboard::NewProfessionalWhiteboard(nullptr, files);
    const size_t templateBytes = whiteboard::DecodedSize(whiteboard::TemplateA);
    const size_t bound = templateBytes + 2 * 16;

    ASSERT_EQ(board->AppendToActive(0, "1", kTextUpdate, bound), 1);
    ASSERT_EQ(board->AppendToActive(0, "1", kTextUpdate, bound), 2);
    const auto before = *board->Page(0, "1");
    EXPECT_EQ(board->AppendToActive(0, "1", kEmptyUpdate, bound),
              std::unexpected(whiteboard::ProfessionalWhiteboard::NotAppended::pageFull));
    const auto after = *board->Page(0, "1");
    EXPECT_EQ(after.Updates, before.Updates);
    EXPECT_EQ(after.UpateId, before.UpateId);
    // Another page has room of its own; a page not shown is not appended to.
    EXPECT_EQ(board->AppendToActive(0, "2", kTextUpdate, bound),
              std::unexpected(whiteboard::ProfessionalWhiteboard::NotAppended::notActive));
}

TEST(WhiteboardResendLimiter, APageIsSentToAConnectionOncePerInterval) {
    using namespace std::chrono_literals;
    whiteboard::ResendLimiter limiter;
    const auto t0 = whiteboard::ResendLimiter::Clock::time_point{} + 1h;
    auto ann = std::make_shared<meeting::User>();
    auto bob = std::make_shared<meeting::User>();

    EXPECT_TRUE(limiter.allow(ann, 0, "1", 3s, t0));
    EXPECT_FALSE(limiter.allow(ann, 0, "1", 3s, t0 + 2900ms));
    EXPECT_TRUE(limiter.allow(bob, 0, "1", 3s, t0 + 2900ms));  // another connection
    EXPECT_TRUE(limiter.allow(ann, 0, "2", 3s, t0 + 2900ms));  // another page
    EXPECT_TRUE(limiter.allow(ann, 5, "1", 3s, t0 + 2900ms));  // same page id, another file
    EXPECT_TRUE(limiter.allow(ann, 0, "1", 3s, t0 + 3s));      // the interval passed

    // A connection that is gone leaves nothing behind.
    bob.reset();
    EXPECT_TRUE(limiter.allow(ann, 0, "3", 3s, t0 + 3s));
    EXPECT_EQ(limiter.size(), 4u);  // ann's four pages; bob's entry went with bob
}

TEST(WhiteboardSettings, SizeBoundsAndTheResendIntervalMustBePositive) {
    const auto saved = Config::Settings();
    auto& wb = Config::Settings().Whiteboard;
    wb.OptimizedInterval = 1;
    struct Case {
        int64_t update, page;
        double resend;
        bool accepted;
    };
    for (const auto& c : std::vector<Case>{{1 << 20, 16 << 20, 3, true},
                                           {100, 100, 0.5, true},
                                           {0, 16 << 20, 3, false},
                                           {-1, 16 << 20, 3, false},
                                           {1 << 20, 1 << 19, 3, false},
                                           {1 << 20, 16 << 20, 0, false}}) {
        SCOPED_TRACE(testing::Message() << c.update << " " << c.page << " " << c.resend);
        wb.MaxUpdateBytes = c.update;
        wb.MaxPageBytes = c.page;
        wb.PageResendInterval = c.resend;
        const auto settings = whiteboard::SettingsFromConfig();
        ASSERT_EQ(settings.has_value(), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(settings->MaxUpdateBytes, static_cast<size_t>(c.update));
            EXPECT_EQ(settings->MaxPageBytes, static_cast<size_t>(c.page));
        }
    }
    Config::Settings() = saved;
}

}  // namespace
