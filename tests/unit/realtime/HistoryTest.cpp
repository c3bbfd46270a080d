/*
 * Checks how publications are numbered, kept and read back, first on a single stream and then
 * through the in-memory broker. A stream drops entries by count and by age, but its top offset and
 * epoch outlive them; a reader compares these with its own position to learn whether it missed
 * something. Time is passed in or injected, so expiry is tested without sleeping. The broker hands
 * events to its handler only after Run.
 */
#include <gtest/gtest.h>

#include "lib/realtime/HistoryStream.hpp"
#include "lib/realtime/MemoryBroker.hpp"

namespace realtime {
namespace {

using Clock = HistoryStream::Clock;
using std::chrono::seconds;

Publication pub(std::string data) {
    Publication p;
    p.data = std::move(data);
    return p;
}

// Reduces a result to its offsets in the order returned, so one comparison checks both selection
// and direction.
std::vector<uint64_t> offsets(const HistoryResult& result) {
    std::vector<uint64_t> out;
    for (const auto& p : result.publications) out.push_back(p->offset);
    return out;
}

TEST(HistoryStream, KeepsTheNewestPublicationsWithinSizeAndAge) {
    HistoryStream stream("ep");
    const auto t0 = Clock::time_point{} + seconds(1000);
    // Five are added with room for three, so offsets 3, 4 and 5 remain while the top is 5.
    for (int i = 1; i <= 5; ++i) stream.Add(pub(std::to_string(i)), 3, seconds(10), t0);
    EXPECT_EQ(stream.Top(), (StreamPosition{5, "ep"}));
    EXPECT_EQ(offsets(stream.Get({std::nullopt, -1, false}, t0)), (std::vector<uint64_t>{3, 4, 5}));

    // Past their age they are gone; the position stays.
    const auto later = t0 + seconds(11);
    EXPECT_TRUE(stream.Get({std::nullopt, -1, false}, later).publications.empty());
    // A limit of 0 asks for the position alone, and -1 sets no limit.
    EXPECT_EQ(stream.Get({std::nullopt, 0, false}, later).position, (StreamPosition{5, "ep"}));
    stream.Add(pub("6"), 3, seconds(10), later);
    // Numbering goes on from the kept top, even though all earlier entries have expired.
    EXPECT_EQ(offsets(stream.Get({std::nullopt, -1, false}, later)), (std::vector<uint64_t>{6}));
}

TEST(HistoryStream, FiltersBySinceLimitAndDirection) {
    HistoryStream stream("ep");
    const auto t = Clock::time_point{} + seconds(1);
    for (int i = 1; i <= 6; ++i) stream.Add(pub(std::to_string(i)), 10, seconds(60), t);
    // The since offset is excluded both ways: from 3, forward gives 4, 5, 6 and reverse gives 2,
    // 1. Without since, reverse starts at the newest.
    const struct {
        std::optional<uint64_t> since;
        int limit;
        bool reverse;
        std::vector<uint64_t> expected;
    } cases[] = {
        {std::nullopt, 0, false, {}},  // position only
        {std::nullopt, 2, false, {1, 2}},
        {std::nullopt, 2, true, {6, 5}},
        {3, -1, false, {4, 5, 6}},
        {3, 2, false, {4, 5}},
        {3, -1, true, {2, 1}},
        {6, -1, false, {}},  // at the top
    };
    for (const auto& c : cases) {
        HistoryFilter filter;
        if (c.since) filter.since = StreamPosition{*c.since, "ep"};
        filter.limit = c.limit;
        filter.reverse = c.reverse;
        EXPECT_EQ(offsets(stream.Get(filter, t)), c.expected)
            << c.since.value_or(0) << " " << c.limit;
    }
}

TEST(Recovery, DecidesFromEpochAndContinuity) {
    auto history = [](uint64_t top, std::string epoch, std::vector<uint64_t> pubOffsets) {
        HistoryResult result;
        result.position = {top, std::move(epoch)};
        for (auto offset : pubOffsets) {
            Publication p;
            p.offset = offset;
            result.publications.push_back(std::make_shared<const Publication>(p));
        }
        return result;
    };
    // Recovery needs a matching epoch and an unbroken run from since + 1 up to the top. From 5
    // with top 7, offsets 6 and 7 are needed; with top 9, having just 8 and 9 leaves a gap. Equal
    // offsets are not enough when the epochs differ, as in the last case.
    const struct {
        HistoryResult history;
        StreamPosition since;
        bool recovered;
        const char* why;
    } cases[] = {
        {history(5, "ep", {}), {5, "ep"}, true, "nothing missed"},
        {history(7, "ep", {6, 7}), {5, "ep"}, true, "missed publications kept"},
        {history(9, "ep", {8, 9}), {5, "ep"}, false, "6 and 7 no longer kept"},
        {history(7, "ep", {}), {5, "ep"}, false, "missed publications without history"},
        {history(5, "new", {}), {5, "ep"}, false, "stream recreated"},
        {history(5, "ep", {}), {5, ""}, true, "empty epoch matches any"},
        {history(0, "ep", {}), {0, "_"}, false, "the library's invalidated position"},
    };
    for (const auto& c : cases) EXPECT_EQ(IsRecovered(c.history, c.since), c.recovered) << c.why;
}

// Records what the broker delivers, so that tests can check events after each call.
class Collector : public BrokerEventHandler {
  public:
    void HandlePublication(std::string_view channel, const PublicationPtr& p) override {
        // The channel is copied, because a view need not outlive the call.
        delivered.emplace_back(std::string(channel), p);
    }
    void HandleJoin(std::string_view, const ClientInfo& info) override {
        joins.push_back(info.user);
    }
    void HandleLeave(std::string_view, const ClientInfo& info) override {
        leaves.push_back(info.user);
    }
    std::vector<std::pair<std::string, PublicationPtr>> delivered;
    std::vector<std::string> joins, leaves;
};

TEST(MemoryBroker, NumbersOnlyPublicationsKeptInHistory) {
    MemoryBroker broker;
    Collector collector;
    ASSERT_TRUE(broker.Run(collector));
    PublishOptions history;
    history.historySize = 10;
    history.historyTtl = seconds(60);

    auto plain = broker.Publish("ch", "a", {});
    ASSERT_TRUE(plain);
    // Offset 0 means the publication was not kept; kept ones start at 1.
    EXPECT_EQ(plain->offset, 0u);
    EXPECT_EQ(broker.StreamCount(), 0u);  // no stream for a channel without history

    auto first = broker.Publish("ch", "b", history);
    auto second = broker.Publish("ch", "c", history);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->offset, 1u);
    EXPECT_EQ(second->offset, 2u);
    EXPECT_EQ(first->epoch, second->epoch);
    // All three were delivered, including the one without history.
    ASSERT_EQ(collector.delivered.size(), 3u);
    EXPECT_EQ(collector.delivered[2].second->offset, 2u);
    EXPECT_EQ(collector.delivered[2].second->data, "c");

    // Reading after offset 1 leaves out the first kept publication.
    auto read = broker.History("ch", {StreamPosition{1, first->epoch}, -1, false});
    ASSERT_TRUE(read);
    EXPECT_EQ(offsets(*read), (std::vector<uint64_t>{2}));
}

TEST(MemoryBroker, StreamPositionLivesForTheMetadataLifetime) {
    auto now = Clock::time_point{} + seconds(100);
    int epochs = 0;
    MemoryBroker::Options options;
    options.historyMetaTtl = seconds(24 * 3600);
    // Captures the local time by reference, so adding to now moves the broker's clock.
    options.now = [&] { return now; };
    options.newEpoch = [&] { return "epoch-" + std::to_string(++epochs); };
    MemoryBroker broker(options);
    Collector collector;
    ASSERT_TRUE(broker.Run(collector));
    PublishOptions history;
    history.historySize = 10;
    history.historyTtl = seconds(60);
    ASSERT_TRUE(broker.Publish("ch", "x", history));

    now += seconds(24 * 3600 - 1);
    auto kept = broker.History("ch", {});
    ASSERT_TRUE(kept);
    // The publication lived for 60 s, but its position and epoch are still here almost a day
    // later.
    EXPECT_EQ(kept->position, (StreamPosition{1, "epoch-1"}));  // the read renews it

    // The full lifetime has passed since the last read, and reaching it exactly already counts as
    // expired.
    now += seconds(24 * 3600);
    auto renewed = broker.History("ch", {});
    ASSERT_TRUE(renewed);
    EXPECT_EQ(renewed->position, (StreamPosition{0, "epoch-2"}));  // expired: a new stream
}

TEST(MemoryBroker, ForwardsJoinAndLeave) {
    MemoryBroker broker;
    Collector collector;
    EXPECT_FALSE(broker.PublishJoin("ch", {"early", "c", {}, {}}));  // not running yet
    ASSERT_TRUE(broker.Run(collector));
    ASSERT_TRUE(broker.PublishJoin("ch", {"u1", "c1", {}, {}}));
    ASSERT_TRUE(broker.PublishLeave("ch", {"u1", "c1", {}, {}}));
    EXPECT_EQ(collector.joins, std::vector<std::string>{"u1"});
    EXPECT_EQ(collector.leaves, std::vector<std::string>{"u1"});
}

}  // namespace
}  // namespace realtime
