// The SQLite write-ahead log under steady writes with a reader that never
// pauses: the log file stays near its limit instead of keeping the largest
// size it ever reached.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "lib/db/Database.hpp"
#include "tests/unit/db/LiveDatabases.hpp"
#include "tests/unit/db/TestRecords.hpp"

namespace {

using namespace testrecords;

TEST(WalLimit, TheLogStaysBoundedUnderWritesWithAConcurrentReader) {
    livedb::Namespace space(db::Product::sqlite);
    Records records;
    db::Options options;
    options.poolSize = 3;
    options.diagnostics = false;
    options.sqliteWalLimit = 256u << 10;
    auto opened = db::Database::Open(db::Product::sqlite, space.connectionString(), options);
    ASSERT_TRUE(opened) << opened.error().message;
    db::Database& database = **opened;
    ASSERT_TRUE(database.migrate(database.registerTable(records.type("Item"))));
    const std::filesystem::path log = space.connectionString() + "-wal";

    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        db::Query newest;
        newest.orderBy = {{"ID", true}};
        newest.window.limit = 20;
        while (!stop) {
            std::vector<std::unique_ptr<google::protobuf::Message>> rows;
            auto read =
                database.find(records.type("Item"), newest, [&]() -> google::protobuf::Message& {
                    rows.push_back(records.make("Item"));
                    return *rows.back();
                });
            if (read) ++reads;
        }
    });
    while (reads == 0) std::this_thread::yield();

    // About 8 MB of log pages: twice the log size at which SQLite
    // checkpoints by itself, which never shrinks the file.
    const std::string text(2000, 'x');
    uint64_t largest = 0;
    for (int i = 1; i <= 1000; ++i) {
        auto row = records.make("Item");
        Set(*row, "name", text + std::to_string(i));
        Set(*row, "count", i);
        ASSERT_TRUE(database.insert(*row));
        ASSERT_TRUE(database.update(records.type("Item"), {{"Name", text + "again"}},
                                    {db::Eq("ID", I32(*row, "ID"))}));
        largest = std::max<uint64_t>(largest, std::filesystem::file_size(log));
    }
    stop = true;
    reader.join();
    EXPECT_GT(reads.load(), 1);
    // The limit, plus what one write adds before the writer checks it.
    EXPECT_LE(largest, options.sqliteWalLimit + (64u << 10));
}

}  // namespace
