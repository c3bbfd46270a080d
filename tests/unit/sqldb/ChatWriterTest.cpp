// The chat writer over a recording sink: what reaches the database, in which
// order, in which transactions. The collecting window is an hour, so batches
// end only when full, on Flush or on destruction: nothing here depends on timing.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/sqldb/ChatWriter.hpp"

namespace {

using namespace std::chrono_literals;

main::Chat row(const std::string& id, const std::string& text = "hello") {
    main::Chat c;
    c.set_id(id);
    c.set_text(text);
    c.set_meet_id(1);
    return c;
}

// Everything the writer asked of the database, as one log of steps.
struct Recorder {
    struct Step {
        std::string what;  // "batch", "insert", "save", "delete"
        std::vector<main::Chat> rows;
    };
    std::mutex mutex;
    std::vector<Step> steps;
    bool failBatches = false;
    std::string failRow;  // a single insert of this id fails

    sqldb::ChatWriter::Sink sink() {
        sqldb::ChatWriter::Sink s;
        s.insertAll = [this](std::vector<main::Chat>& rows) -> db::Result<void> {
            std::lock_guard lock(mutex);
            if (failBatches) return std::unexpected(db::Error{db::Error::Kind::statement, "refused"});
            steps.push_back({"batch", rows});
            return {};
        };
        s.insert = [this](main::Chat& r) -> db::Result<void> {
            std::lock_guard lock(mutex);
            if (r.id() == failRow) return std::unexpected(db::Error{db::Error::Kind::statement, "bad row"});
            steps.push_back({"insert", {r}});
            return {};
        };
        s.save = [this](main::Chat& r) -> db::Result<void> {
            std::lock_guard lock(mutex);
            steps.push_back({"save", {r}});
            return {};
        };
        s.markDeleted = [this](const std::string& id) {
            std::lock_guard lock(mutex);
            steps.push_back({"delete", {row(id, "")}});
        };
        return s;
    }

    std::vector<Step> taken() {
        std::lock_guard lock(mutex);
        return steps;
    }
    // Ids of every row that reached the database, in order.
    std::vector<std::string> storedIds() {
        std::vector<std::string> ids;
        for (const auto& step : taken())
            if (step.what == "batch" || step.what == "insert")
                for (const auto& r : step.rows) ids.push_back(r.id());
        return ids;
    }
};

class ChatWriterTest : public ::testing::Test {
protected:
    std::unique_ptr<sqldb::ChatWriter> writer(size_t maxRows = 500) {
        return std::make_unique<sqldb::ChatWriter>(recorder.sink(), sqldb::ChatWriter::Options{1h, maxRows});
    }
    Recorder recorder;
};

TEST_F(ChatWriterTest, RowsQueuedTogetherGoInOneTransactionInOrder) {
    auto w = writer();
    for (int i = 0; i < 20; ++i) w->Add(row("c" + std::to_string(i)));
    w->Flush();
    const auto steps = recorder.taken();
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].what, "batch");
    ASSERT_EQ(steps[0].rows.size(), 20u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(steps[0].rows[i].id(), "c" + std::to_string(i));
}

TEST_F(ChatWriterTest, FlushWithNothingQueuedReturnsAtOnce) {
    auto w = writer();
    w->Flush();
    EXPECT_TRUE(recorder.taken().empty());
}

TEST_F(ChatWriterTest, BatchesNeverExceedTheRowLimitAndKeepEveryRow) {
    auto w = writer(3);
    std::vector<std::string> sent;
    for (int i = 0; i < 10; ++i) {
        sent.push_back("c" + std::to_string(i));
        w->Add(row(sent.back()));
    }
    w->Flush();
    for (const auto& step : recorder.taken()) {
        EXPECT_EQ(step.what, "batch");
        EXPECT_LE(step.rows.size(), 3u);
    }
    EXPECT_EQ(recorder.storedIds(), sent);
}

// An edit or deletion of a row still waiting changes the row itself; one of a
// row already written follows as its own statement. Either way the database
// ends with the latest state and no change ever precedes its row's insert.
TEST_F(ChatWriterTest, ChangesFollowTheirRow) {
    struct Case {
        const char* name;
        bool flushBetween;  // the insert is written before the change comes
        bool remove;
        std::vector<std::string> expectedSteps;
    };
    const std::vector<Case> cases = {
        {"edit of a waiting row", false, false, {"batch"}},
        {"deletion of a waiting row", false, true, {"batch"}},
        {"edit of a written row", true, false, {"batch", "save"}},
        {"deletion of a written row", true, true, {"batch", "delete"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder local;
        {
            sqldb::ChatWriter w(local.sink(), {1h, 500});
            w.Add(row("a", "first"));
            w.Add(row("b", "other"));
            if (c.flushBetween) w.Flush();
            if (c.remove)
                w.Delete("a");
            else
                w.Edit(row("a", "second"));
            w.Flush();
        }
        const auto steps = local.taken();
        ASSERT_EQ(steps.size(), c.expectedSteps.size());
        for (size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(steps[i].what, c.expectedSteps[i]);
        const main::Chat& inserted = steps[0].rows.at(0);
        ASSERT_EQ(inserted.id(), "a");
        EXPECT_EQ(steps[0].rows.at(1).text(), "other");  // the other row untouched
        if (c.flushBetween) {
            EXPECT_EQ(inserted.text(), "first");
            EXPECT_FALSE(inserted.isdelete());
            EXPECT_EQ(steps[1].rows.at(0).id(), "a");
            if (!c.remove) {
                EXPECT_EQ(steps[1].rows.at(0).text(), "second");
            }
        } else if (c.remove) {
            EXPECT_TRUE(inserted.isdelete());
        } else {
            EXPECT_EQ(inserted.text(), "second");
        }
    }
}

TEST_F(ChatWriterTest, AFailedBatchIsWrittenRowByRowSoOnlyTheBadRowIsLost) {
    recorder.failBatches = true;
    recorder.failRow = "bad";
    auto w = writer();
    w->Add(row("a"));
    w->Add(row("bad"));
    w->Add(row("c"));
    w->Flush();
    EXPECT_EQ(recorder.storedIds(), (std::vector<std::string>{"a", "c"}));
}

TEST_F(ChatWriterTest, DestructionWritesWhatIsStillQueued) {
    {
        auto w = writer();
        w->Add(row("a"));
        w->Edit(row("a", "edited"));
        w->Delete("written-earlier");
    }
    const auto steps = recorder.taken();
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0].what, "batch");
    EXPECT_EQ(steps[0].rows.at(0).text(), "edited");
    EXPECT_EQ(steps[1].what, "delete");
    EXPECT_EQ(steps[1].rows.at(0).id(), "written-earlier");
}

TEST_F(ChatWriterTest, FlushWaitsForRowsQueuedByOtherThreads) {
    auto w = writer(7);
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t)
        posters.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) w->Add(row("t" + std::to_string(t) + "-" + std::to_string(i)));
        });
    for (auto& p : posters) p.join();
    w->Flush();
    const auto ids = recorder.storedIds();
    EXPECT_EQ(ids.size(), 200u);
    // Each thread's rows keep their order.
    for (int t = 0; t < 4; ++t) {
        int next = 0;
        const std::string prefix = "t" + std::to_string(t) + "-";
        for (const auto& id : ids)
            if (id.starts_with(prefix)) {
                EXPECT_EQ(id, prefix + std::to_string(next++));
            }
        EXPECT_EQ(next, 50);
    }
}

}  // namespace
