// The bounded chat list of a live meeting and its shared rendering.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/meeting/ChatHistory.hpp"

namespace {

meeting::ChatPtr chat(const std::string& id, const std::string& text = "") {
    auto c = std::make_shared<main::Chat>();
    c->set_id(id);
    c->set_text(text);
    return c;
}

std::vector<std::string> ids(const meeting::ChatHistory& list) {
    std::vector<std::string> out;
    for (const auto& [id, c] : list) out.push_back(id);
    return out;
}

// Each case files, replaces and erases messages in a list of three and
// names the messages left: the ones filed most recently.
TEST(ChatHistoryTest, KeepsTheNewestMessagesUpToItsLimit) {
    struct Step {
        char op;  // 'p' put, 'e' erase
        std::string id;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<std::string> left;  // in id order
    };
    const std::vector<Case> cases = {
        {"under the limit", {{'p', "a"}, {'p', "b"}}, {"a", "b"}},
        {"the oldest leave first",
         {{'p', "a"}, {'p', "b"}, {'p', "c"}, {'p', "d"}, {'p', "e"}},
         {"c", "d", "e"}},
        {"a replaced record keeps its place",
         {{'p', "a"}, {'p', "b"}, {'p', "c"}, {'p', "a"}, {'p', "d"}},
         {"b", "c", "d"}},
        {"an erased message frees its room",
         {{'p', "a"}, {'p', "b"}, {'p', "c"}, {'e', "b"}, {'p', "d"}},
         {"a", "c", "d"}},
        {"erasing the oldest",
         {{'p', "a"}, {'p', "b"}, {'p', "c"}, {'e', "a"}, {'p', "d"}, {'p', "e"}},
         {"c", "d", "e"}},
        {"erasing an absent id", {{'e', "x"}, {'p', "a"}}, {"a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        meeting::ChatHistory list(3);
        for (const auto& step : c.steps) {
            if (step.op == 'p')
                list.Put(chat(step.id));
            else
                list.erase(step.id);
        }
        EXPECT_EQ(ids(list), c.left);
    }
}

// Many deletions between posts must neither lose the order of the live
// messages nor let the bookkeeping grow.
TEST(ChatHistoryTest, ChurnKeepsTheNewestAfterManyDeletions) {
    meeting::ChatHistory list(4);
    for (int i = 0; i < 1000; ++i) {
        list.Put(chat("k" + std::to_string(i)));
        if (i % 3 == 0) list.erase("k" + std::to_string(i));
    }
    // 999 pushed 994 out before it was erased itself; an evicted message
    // does not come back.
    EXPECT_EQ(ids(list), (std::vector<std::string>{"k995", "k997", "k998"}));
}

TEST(ChatHistoryTest, EveryChangeDropsTheRendering) {
    const std::vector<std::pair<const char*, void (*)(meeting::ChatHistory&)>> changes = {
        {"put", [](meeting::ChatHistory& l) { l.Put(chat("new")); }},
        {"erase by id", [](meeting::ChatHistory& l) { l.erase("a"); }},
        {"erase by position", [](meeting::ChatHistory& l) { l.erase(l.find("a")); }},
        {"changed in place",
         [](meeting::ChatHistory& l) {
             l.find("a")->second->set_text("edited");
             l.MarkChanged();
         }},
    };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        meeting::ChatHistory list;
        list.Put(chat("a"));
        list.KeepRendering(std::make_shared<const std::string>("rendered"));
        ASSERT_TRUE(list.Rendering());
        change(list);
        EXPECT_FALSE(list.Rendering());
    }
    meeting::ChatHistory list;
    list.KeepRendering(std::make_shared<const std::string>("rendered"));
    list.erase("absent");  // nothing changed
    EXPECT_TRUE(list.Rendering());
}

}  // namespace
