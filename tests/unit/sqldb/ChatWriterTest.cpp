// The chat writer over a recording sink: what reaches the database, in which
// order, in which transactions. The collecting window is an hour, so batches
// end only when full, on Flush or on destruction: nothing here depends on timing.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/logger/LogCapture.hpp"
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

// Everything the writer asked of the database, as one log of steps, and the
// table those steps leave behind (a repeated key is refused, as by the database).
struct Recorder {
    struct Step {
        std::string what;  // "batch", "insert", "save", "delete"
        std::vector<main::Chat> rows;
    };
    std::mutex mutex;
    std::vector<Step> steps;
    std::map<std::string, main::Chat> table;
    bool failBatches = false;
    std::string failRow;      // a single insert of this id fails
    bool down = false;        // every call fails: the database cannot be reached
    bool loseAnswer = false;  // the next batch is stored, but its answer is lost
    int downAfterInserts =
        0;  // when positive: the database goes away after this many single inserts
    int attemptsWhileDown = 0;

    static std::unexpected<db::Error> unreachable() {
        return std::unexpected(
            db::Error{db::Error::Kind::connection, "server closed the connection"});
    }
    static std::unexpected<db::Error> refused(const std::string& why) {
        return std::unexpected(db::Error{db::Error::Kind::statement, why});
    }

    sqldb::ChatWriter::Sink sink() {
        sqldb::ChatWriter::Sink s;
        s.insertAll = [this](std::vector<main::Chat>& rows) -> db::Result<void> {
            std::lock_guard lock(mutex);
            if (down) return ++attemptsWhileDown, unreachable();
            if (failBatches) return refused("refused");
            for (const auto& r : rows)
                if (table.contains(r.id())) return refused("duplicate key");
            for (const auto& r : rows) table[r.id()] = r;
            steps.push_back({"batch", rows});
            if (std::exchange(loseAnswer, false)) return unreachable();
            return {};
        };
        s.insert = [this](main::Chat& r) -> db::Result<void> {
            std::lock_guard lock(mutex);
            if (down) return ++attemptsWhileDown, unreachable();
            if (r.id() == failRow || table.contains(r.id())) return refused("bad row");
            table[r.id()] = r;
            steps.push_back({"insert", {r}});
            if (downAfterInserts > 0 && --downAfterInserts == 0) down = true;
            return {};
        };
        s.save = [this](main::Chat& r) -> db::Result<void> {
            std::lock_guard lock(mutex);
            if (down) return ++attemptsWhileDown, unreachable();
            table[r.id()] = r;
            steps.push_back({"save", {r}});
            return {};
        };
        s.markDeleted = [this](const std::string& id) -> db::Result<void> {
            std::lock_guard lock(mutex);
            if (down) return ++attemptsWhileDown, unreachable();
            if (auto it = table.find(id); it != table.end()) it->second.set_isdelete(true);
            steps.push_back({"delete", {row(id, "")}});
            return {};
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
        return std::make_unique<sqldb::ChatWriter>(recorder.sink(),
                                                   sqldb::ChatWriter::Options{1h, maxRows});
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
            for (int i = 0; i < 50; ++i)
                w->Add(row("t" + std::to_string(t) + "-" + std::to_string(i)));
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

// ------------------------------------------------------------ database unreachable

class ChatRetryTest : public ChatWriterTest {
  protected:
    // Retries wait an hour unless a Flush asks for one: each step below is one attempt.
    std::unique_ptr<sqldb::ChatWriter> retryingWriter(size_t maxRetained = 1000,
                                                      std::chrono::milliseconds pause = 1h) {
        sqldb::ChatWriter::Options options{1h, 500};
        options.retryFirst = pause;
        options.retryMax = pause;
        options.maxRetained = maxRetained;
        return std::make_unique<sqldb::ChatWriter>(recorder.sink(), options);
    }
    void setDown(bool down) {
        std::lock_guard lock(recorder.mutex);
        recorder.down = down;
    }
    std::vector<std::string> whatHappened() {
        std::vector<std::string> out;
        for (const auto& step : recorder.taken()) {
            std::string line = step.what;
            for (const auto& r : step.rows) line += " " + r.id();
            out.push_back(line);
        }
        return out;
    }
};

TEST_F(ChatRetryTest, OperationsWaitForTheDatabaseAndAreWrittenInOrder) {
    auto w = retryingWriter();
    setDown(true);
    w->Add(row("a"));
    w->Add(row("b"));
    w->Flush();  // returns although nothing could be written
    EXPECT_EQ(w->Retained(), 2u);
    // Changes of rows that wait are kept behind them, and new rows behind those.
    w->Edit(row("a", "edited"));
    w->Delete("b");
    w->Add(row("c"));
    w->Flush();
    EXPECT_EQ(w->Retained(), 5u);
    EXPECT_TRUE(recorder.taken().empty());

    setDown(false);
    w->Flush();
    EXPECT_EQ(w->Retained(), 0u);
    EXPECT_EQ(whatHappened(),
              (std::vector<std::string>{"batch a b", "batch c", "save a", "delete b"}));
    std::lock_guard lock(recorder.mutex);
    ASSERT_EQ(recorder.table.size(), 3u);
    EXPECT_EQ(recorder.table["a"].text(), "edited");
    EXPECT_TRUE(recorder.table["b"].isdelete());
}

TEST_F(ChatRetryTest, ABatchWhoseAnswerWasLostIsNotStoredTwice) {
    auto w = retryingWriter();
    recorder.loseAnswer = true;  // committed, but the connection broke before the answer
    w->Add(row("a"));
    w->Add(row("b"));
    w->Flush();
    EXPECT_EQ(w->Retained(), 2u);
    w->Flush();  // the retry finds the rows stored: saved again, never refused as duplicates
    EXPECT_EQ(w->Retained(), 0u);
    EXPECT_EQ(whatHappened(), (std::vector<std::string>{"batch a b", "save a", "save b"}));
}

TEST_F(ChatRetryTest, RowsCutOffMidwayKeepTheirPlace) {
    // The batch is refused, the rows go one by one, and the database goes
    // away after the first: the others wait, in order, for the next attempt.
    recorder.failBatches = true;
    recorder.downAfterInserts = 1;
    auto w = retryingWriter();
    w->Add(row("a"));
    w->Add(row("b"));
    w->Add(row("c"));
    w->Flush();
    EXPECT_EQ(w->Retained(), 2u);
    {
        std::lock_guard lock(recorder.mutex);
        recorder.down = false;
        recorder.failBatches = false;
    }
    w->Flush();
    EXPECT_EQ(whatHappened(), (std::vector<std::string>{"insert a", "batch b c"}));
}

TEST_F(ChatRetryTest, BeyondItsBoundTheQueueDropsTheOldestWithOneLogLine) {
    logger::LogCapture log;
    auto w = retryingWriter(3);
    setDown(true);
    for (int i = 1; i <= 5; ++i) w->Add(row("r" + std::to_string(i)));
    w->Flush();
    EXPECT_EQ(w->Retained(), 3u);
    setDown(false);
    w->Flush();
    EXPECT_EQ(recorder.storedIds(), (std::vector<std::string>{"r3", "r4", "r5"}));
    size_t lines = 0;
    for (size_t at = 0; (at = log.text().find("chat retry queue full", at)) != std::string::npos;
         ++at)
        ++lines;
    EXPECT_EQ(lines, 1u);
    EXPECT_TRUE(log.contains("chat retry queue full: 2 oldest operations dropped")) << log.text();
}

TEST_F(ChatRetryTest, RetriesGoOnByThemselvesUntilTheDatabaseAnswers) {
    auto w = retryingWriter(1000, 2ms);
    setDown(true);
    w->Add(row("a"));
    w->Flush();
    auto attempts = [&] {
        std::lock_guard lock(recorder.mutex);
        return recorder.attemptsWhileDown;
    };
    for (int i = 0; i < 500 && attempts() < 3; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_GE(attempts(), 3);
    setDown(false);
    for (int i = 0; i < 500 && w->Retained() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(recorder.storedIds(), std::vector<std::string>{"a"});
}

TEST_F(ChatRetryTest, StoppingWithTheDatabaseDownGivesUpAfterOneMoreAttempt) {
    logger::LogCapture log;
    {
        auto w = retryingWriter();
        setDown(true);
        w->Add(row("a"));
        w->Flush();
    }
    EXPECT_TRUE(log.contains("operations the database never took")) << log.text();
}

}  // namespace
