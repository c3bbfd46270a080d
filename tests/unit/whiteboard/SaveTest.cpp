// The board's pages through a save pass, the optimizer's answers and the
// stop of the save task, with the database and the optimizer faked.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "lib/lifetime/Lent.hpp"
#include "pkg/Config/Config.hpp"
#include "pkg/whiteboard/Persistence.hpp"
#include "pkg/whiteboard/SaveWorkers.hpp"
#include "pkg/whiteboard/Services.hpp"
#include "pkg/whiteboard/Templates.hpp"

namespace {

// What the fake optimizer answers: a Yjs update (the text "merged" in a root
// text "t"), as yjs wrote it.
const std::string kMerged = "AQEHAAQBAXQGbWVyZ2VkAA==";

using whiteboard::ProfessionalWhiteboard;

// Fixture for a board whose database and optimizer are lambdas on the services record. AddDoc
// keeps rows in a map, GetDoc reads them back, and Post logs the request and gives a canned reply.
// A test appends updates to page "1" of file 0, then runs one pass by calling whiteboardSave on
// its own thread or starts the ticking task with SetSaveInterval. Afterwards it compares the page
// in memory with the row stored for it.
class BoardSave : public ::testing::Test {
  protected:
    void SetUp() override {
        auto& services = *services_;
        services.AddDoc = [this](sqldb::ProfessionalDocDb& row) -> sqldb::Result<void> {
            std::lock_guard lock(mutex);
            // Attempts are counted, not successes: the count rises before databaseDown is looked
            // at, so a refused write followed by a good one gives 2.
            ++writes;
            if (databaseDown)
                return std::unexpected(db::Error{db::Error::Kind::connection, "database is down"});
            // Rows lie under the id the save gave them, and GetDoc looks them up by DocKey. Both
            // must yield the same text, such as "0_0_1" for meeting 0, file 0, page "1".
            rows[row.id()] = row;
            return {};
        };
        services.GetDoc = [this](
                              int32_t meetId, int64_t fileId,
                              const std::string& docId) -> sqldb::Result<sqldb::ProfessionalDocDb> {
            std::lock_guard lock(mutex);
            const auto it = rows.find(sqldb::DocKey(meetId, fileId, docId));
            if (it == rows.end())
                return std::unexpected(db::Error{db::Error::Kind::notFound, "record not found"});
            return it->second;
        };
        services.Post = [this](const std::string& url, const std::string& body,
                               const std::string& contentType) -> whiteboard::PostReply {
            // The request is logged before the hook runs, so it is already counted while a test
            // holds the call open. The mutex is not taken here; tests read calls only after the
            // pass has ended.
            calls.push_back({url, body, contentType});
            if (duringCall) duringCall();
            return optimizer;
        };
        files->Files[0] = std::make_shared<main::FileModel>();
        files->Files[0]->set_page_count(3);
        board = whiteboard::NewProfessionalWhiteboard(nullptr, files);
    }
    // Turns compaction on for later passes. The type selects the form of the request: "rust" puts
    // the page key in the URL and sends joined text, "node" sends JSON to the bare URL.
    void compaction(const std::string& type) {
        auto& settings = services_->settings;
        settings.Optimized = true;
        settings.OptimizedType = type;
        settings.OptimizedUrl = "http://optimizer";
    }
    // Numbering restarts at 0 on each call, so append(4) followed by append(2) ends in VQ3=, VQ0=,
    // VQ1=. Texts repeat after ten.
    void append(int n) {
        for (int i = 0; i < n; ++i)
            ASSERT_TRUE(board->AppendToActive(0, "1", "VQ" + std::to_string(i % 10) + "="));
    }
    std::vector<std::string> updates() { return board->Page(0, "1")->Updates; }

    struct Call {
        std::string url, body, contentType;
    };
    // Guards rows, writes and databaseDown inside the fakes, which the save task may call from
    // another thread. A test that reads rows while the task is ticking has to take it too.
    std::mutex mutex;
    std::map<std::string, sqldb::ProfessionalDocDb> rows;
    int writes = 0;
    bool databaseDown = false;
    std::vector<Call> calls;
    // Runs inside Post, on the thread doing the save pass, between the sending of the page and the
    // reply. Tests use it to change the board or to hold the pass at that point.
    std::function<void()> duringCall;
    whiteboard::PostReply optimizer = httpclient::Reply{200, "200 OK", kMerged};
    std::shared_ptr<meeting::Files> files = std::make_shared<meeting::Files>();
    // What the services record owns and lends in the server; they go before
    // the fakes' data above, which their passes use.
    lifetime::Lent<whiteboard::Services> services_{std::make_unique<whiteboard::Services>(),
                                                   whiteboard::LendServices};
    lifetime::Lent<whiteboard::SaveWorkers> workers_{std::make_unique<whiteboard::SaveWorkers>(),
                                                     whiteboard::LendSaveWorkers};
    // Declared last and so released first, while the workers and services it was used with still
    // exist.
    whiteboard::WhiteboardPtr board;
};

// A new page holds its template but does not count as changed, so the first pass writes nothing.
// The second writes the template and both updates, joined by commas. The third finds the change
// mark cleared, and the count stays at 1.
TEST_F(BoardSave, OnlyChangedPagesAreWrittenAsJoinedRows) {
    whiteboardSave(*board);
    EXPECT_EQ(writes, 0);
    append(2);
    whiteboardSave(*board);
    ASSERT_EQ(rows.size(), 1u);
    const auto& row = rows.at("0_0_1");
    EXPECT_EQ(row.docid(), "1");
    EXPECT_EQ(row.fileid(), 0);
    EXPECT_EQ(row.updates(), whiteboard::TemplateA + ",VQ0=,VQ1=");
    EXPECT_EQ(row.editormode(), "edgeless");
    EXPECT_EQ(row.snapshot(), "");
    whiteboardSave(*board);
    EXPECT_EQ(writes, 1);
}

// IsChang may be cleared only once the row is stored. If a failed write cleared it, the next pass
// would skip the page and its update would be missing from the database.
TEST_F(BoardSave, APageWhoseRowFailedIsWrittenAgainOnTheNextPass) {
    append(1);
    databaseDown = true;
    whiteboardSave(*board);
    EXPECT_TRUE(board->Page(0, "1")->IsChang);
    databaseDown = false;
    whiteboardSave(*board);
    EXPECT_EQ(writes, 2);
    EXPECT_EQ(rows.at("0_0_1").updates(), whiteboard::TemplateA + ",VQ0=");
    EXPECT_FALSE(board->Page(0, "1")->IsChang);
}

TEST_F(BoardSave, StoppingTheSaveWritesWhatChangedSinceTheLastTick) {
    // With an hour between ticks none can fall within the test, so the row checked below can only
    // come from StopSave.
    services_->settings.OptimizedInterval = std::chrono::hours(1);
    compaction("rust");  // not asked on the way out
    whiteboard::SetSaveInterval(board);
    append(3);
    whiteboard::StopSave(board);
    EXPECT_FALSE(board->Saver->Running());
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(rows.at("0_0_1").updates(), whiteboard::TemplateA + ",VQ0=,VQ1=,VQ2=");
}

// The first optimizer call is held open while another thread asks for the stop. The pass must then
// finish all three pages without asking the optimizer about the remaining two.
TEST_F(BoardSave, StoppingDuringAPassAsksTheOptimizerNoMore) {
    services_->settings.OptimizedInterval = std::chrono::milliseconds(10);
    compaction("rust");
    board->AddFileToBoard([] {
        main::FileModel file;
        file.set_id(4);
        file.set_page_count(3);
        return file;
    }());
    for (const char* page : {"1", "2", "3"}) {
        // AppendToActive refuses a page that is not the shown one, so each page is made active
        // before its update.
        board->SetActive(4, page);
        ASSERT_TRUE(board->AppendToActive(4, page, "VQ=="));
    }
    std::atomic<bool> inCall{false}, release{false};
    duringCall = [&] {
        inCall = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    whiteboard::SetSaveInterval(board);
    while (!inCall) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The stop is requested from its own thread because this one still has to release the held
    // call.
    std::thread stopper([&] { whiteboard::StopSave(board); });
    while (!board->Saver->Stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Released only once Stopping() is true. Released earlier, the pass could reach the second
    // page before the stop was known and make a second call.
    release = true;
    stopper.join();
    EXPECT_EQ(calls.size(), 1u);  // the page in the optimizer; the other two are stored as they are
    EXPECT_EQ(rows.size(), 3u);
}

TEST_F(BoardSave, TheSaveTaskTicks) {
    services_->settings.OptimizedInterval = std::chrono::milliseconds(20);
    whiteboard::SetSaveInterval(board);
    append(1);
    // Polls for up to 200 times 10 ms, about two seconds, and ends as soon as a row appears. Each
    // look takes the mutex because the task may be writing at that moment.
    for (int i = 0; i < 200 &&
                    [&] {
                        std::lock_guard lock(mutex);
                        return rows.empty();
                    }();
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The task is stopped first, since the size is then read without the mutex.
    board->Saver->Stop();
    EXPECT_EQ(rows.size(), 1u);
}

TEST_F(BoardSave, TheWorkersGoingStopTheSavesStillTicking) {
    services_->settings.OptimizedInterval = std::chrono::milliseconds(5);
    whiteboard::SetSaveInterval(board);
    append(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The board outlives the workers here, so its Saver must already be stopped and still answer
    // when asked.
    workers_.reset();
    EXPECT_FALSE(board->Saver->Running());
    EXPECT_TRUE(board->Saver->Stopping());
}

// Five texts are sent, the template and four updates, while two more arrive during the call. The
// merged text takes the place of the five, leaving three entries. UpateId stays at 6, the number
// of appends, because compaction does not renumber. The row holds just the merged text.
TEST_F(BoardSave, RustCompactionReplacesTheSentUpdatesAndKeepsLaterOnes) {
    compaction("rust");
    append(4);
    // Two updates arrive while the optimizer works.
    duringCall = [this] { append(2); };
    whiteboardSave(*board);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].url, "http://optimizer/0_0_1");
    EXPECT_EQ(calls[0].contentType, "");
    EXPECT_EQ(calls[0].body, whiteboard::TemplateA + ",VQ0=,VQ1=,VQ2=,VQ3=");
    const auto page = board->Page(0, "1");
    EXPECT_EQ(page->Updates, (std::vector<std::string>{kMerged, "VQ0=", "VQ1="}));
    EXPECT_EQ(page->UpateId, 6);
    EXPECT_TRUE(page->IsChang);  // the two later ones are written on the next tick
    EXPECT_TRUE(page->Loaded);
    EXPECT_EQ(rows.at("0_0_1").updates(), kMerged);
}

TEST_F(BoardSave, NodeCompactionSendsThePageAsJson) {
    compaction("node");
    append(1);
    whiteboardSave(*board);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].url, "http://optimizer");
    EXPECT_EQ(calls[0].contentType, "application/json");
    // Compared as exact text, so the order of the fields matters. The page is sent as it stood
    // before the compaction, with IsChang still true and UpateId 1 for the single append.
    EXPECT_EQ(calls[0].body,
              R"({"DocId":"1","FileId":0,"Updates":[")" + whiteboard::TemplateA +
                  R"(","VQ0="],"Updates32":null,"EditorMode":"edgeless","Loaded":false,)"
                  R"("IsChang":true,"Snapshot":"","UpateId":1})");
    EXPECT_EQ(updates(), std::vector<std::string>{kMerged});
}

// The reply must have status 200 and a body that is a Yjs update. Anything else leaves the page as
// it was and stores it joined. The 500 case carries a valid update to show that the status alone
// is enough to reject it.
TEST_F(BoardSave, AFailedCompactionStoresThePageUncompacted) {
    const std::vector<std::pair<const char*, whiteboard::PostReply>> failures = {
        {"no reply", std::unexpected(std::string("Operation timed out after 30000 milliseconds"))},
        {"other status", httpclient::Reply{500, "500 Internal Server Error", kMerged}},
        {"empty body", httpclient::Reply{200, "200 OK", ""}},
        {"declined", httpclient::Reply{200, "200 OK", "no"}},
        {"not base64", httpclient::Reply{200, "200 OK", "<html>oops</html>"}},
        {"base64 but no Yjs update", httpclient::Reply{200, "200 OK", "/w=="}},
    };
    compaction("rust");
    for (const auto& [what, reply] : failures) {
        SCOPED_TRACE(what);
        append(2);
        // The same page is used in each round and is never compacted, so it grows by two: 3
        // entries in the first round, 5 in the second, 13 in the sixth.
        const auto before = updates();
        optimizer = reply;
        whiteboardSave(*board);
        EXPECT_EQ(updates(), before);
        ASSERT_TRUE(rows.contains("0_0_1"));
        std::string joined;
        for (const auto& u : before) joined += (joined.empty() ? "" : ",") + u;
        EXPECT_EQ(rows.at("0_0_1").updates(), joined);
    }
}

// The hook swaps the page's content while the optimizer is still working on the old one. Putting
// the merged text in afterwards would overwrite the newer content with a result made from updates
// that are gone.
TEST_F(BoardSave, AResultForAPageReplacedMeanwhileIsDropped) {
    compaction("rust");
    append(3);
    duringCall = [this] {
        whiteboard::ProfessionalDoc rebuilt = whiteboard::FreshDoc(0, "1");
        rebuilt.Updates = {"UkVCVUlMVA=="};
        board->ReplaceHead(rebuilt, 4);
    };
    whiteboardSave(*board);
    EXPECT_EQ(updates(), std::vector<std::string>{"UkVCVUlMVA=="});
}

TEST_F(BoardSave, ACallbackReplacesTheFirstCountPlusOneUpdates) {
    append(4);  // the template and four updates
    auto rebuilt = whiteboard::FreshDoc(0, "1");
    rebuilt.Updates = {"Q0JL"};
    rebuilt.Loaded = true;
    ASSERT_TRUE(board->ReplaceHead(rebuilt, 3));
    EXPECT_EQ(updates(), (std::vector<std::string>{"Q0JL", "VQ2=", "VQ3="}));
    // Unlike compaction, which keeps the number, this replacement sets it back to 0 after four
    // appends.
    EXPECT_EQ(board->Page(0, "1")->UpateId, 0);
    // The fixture's board has only file 0, so there is no page to replace and the call reports
    // false.
    EXPECT_FALSE(board->ReplaceHead(whiteboard::FreshDoc(4, "1"), 1));
}

TEST_F(BoardSave, ReadBackSplitsTheStoredRowOnce) {
    sqldb::ProfessionalDocDb row;
    row.set_updates("QQ==,Qg==,Qw==");
    rows[sqldb::DocKey(0, 0, "2")] = row;
    whiteboard::LoadFromDb(0, *board, {0, "2"});
    EXPECT_EQ(board->Page(0, "2")->Updates, (std::vector<std::string>{"QQ==", "Qg==", "Qw=="}));
    EXPECT_TRUE(board->Page(0, "2")->Loaded);
    // The stored row now differs from the page. Loaded is already set, so the second read must
    // leave the three updates alone; reading again could wipe out appends made since the first.
    rows[sqldb::DocKey(0, 0, "2")].set_updates("RA==");
    whiteboard::LoadFromDb(0, *board, {0, "2"});
    EXPECT_EQ(board->Page(0, "2")->Updates.size(), 3u);
    whiteboard::LoadFromDb(0, *board, {0, "3"});  // no row: the template stays
    EXPECT_EQ(board->Page(0, "3")->Updates, std::vector<std::string>{whiteboard::TemplateA});
    EXPECT_FALSE(board->Page(0, "3")->Loaded);
}

TEST(UpdateText, OnlyStandardBase64IsAnUpdate) {
    for (const char* good : {"AAAA", "AQID", "AQ==", "AQI=", "+/+/"})
        EXPECT_TRUE(whiteboard::IsUpdateText(good)) << good;
    // The comma matters most: rows join updates with commas and are split there on reading, so an
    // update containing one would come back as two. Padding in the middle, a wrong length and the
    // URL alphabet are refused as well.
    for (const char* bad : {"", "AAA", "A,AA", "AA=A", "A===", "AQ==AQ==", "AQ-_", "AQ I", "é€"})
        EXPECT_FALSE(whiteboard::IsUpdateText(bad)) << bad;
}

TEST(WhiteboardSettings, PeriodsThatAreNotPositiveAreRefused) {
    // A copy, since the loop writes to the settings shared by the whole process; the last line
    // puts them back.
    const auto saved = Config::Settings();
    // 1e300 is positive but far beyond what a millisecond count can hold, so it gets the same
    // refusal as zero and negative periods.
    for (double interval : {0.0, -1.0, 1e300}) {
        Config::Settings().Whiteboard.OptimizedInterval = interval;
        const auto settings = whiteboard::SettingsFromConfig();
        ASSERT_FALSE(settings) << interval;
        EXPECT_NE(settings.error().find("optimized_interval must be a positive number of seconds"),
                  std::string::npos);
    }
    Config::Settings().Whiteboard.OptimizedInterval = 0.25;
    Config::Settings().Whiteboard.OptimizedTimeout = 0;
    // The interval is valid by now, so this refusal comes from the zero timeout alone.
    EXPECT_FALSE(whiteboard::SettingsFromConfig());
    Config::Settings().Whiteboard.OptimizedTimeout = 1.5;
    const auto settings = whiteboard::SettingsFromConfig();
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->OptimizedInterval, std::chrono::milliseconds(250));
    EXPECT_EQ(settings->OptimizedTimeout, std::chrono::milliseconds(1500));
    Config::Settings() = saved;
}

}  // namespace
