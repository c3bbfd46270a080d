// The persistence benchmark (bench/db/run.sh runs it; not a test).
//
//   bench_db seats <sqlite3|postgres> <connection> [rows] [runs]
//     Participant seats as "Join" stores them: sqldb::AddParticipant for
//     `rows` seats, then sqldb::GetParticipant for each by its join key,
//     against the same work done with raw prepared statements (sqlite3 /
//     libpq, each statement prepared once) with the same SQL, columns and
//     values on the same database. A third side runs the raw loop with the
//     statement prepared for every row, which is what our layer asks of its
//     driver (one-time statements): it splits the gap into preparation and
//     the rest. Each raw side has a table of its own, made by the layer's
//     CREATE TABLE for the seats under another name. Everything runs in
//     autocommit, one statement per row, one statement at a time. Each run
//     empties the tables, then the sides take turns in chunks of 50 rows.
//     Printed: medians over the runs; the ratios are medians of the ratios
//     within each run.
//
//   bench_db departures <sqlite3|postgres> <connection> [participants]
//     Drives the real connection-status writer with `participants` departures
//     within one second and counts the UPDATE statements the database ran: on
//     PostgreSQL with a statement-level trigger on "Connection", on SQLite by
//     tracing every connection the process opens (sqlite3_trace_v2 installed
//     through sqlite3_auto_extension). Neither changes what the writer does.
//
// Log lines of the server code go to standard error; rates go to standard output.
#include <libpq-fe.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "dto/model.pb.h"
#include "lib/db/Database.hpp"
#include "lib/lifetime/Lent.hpp"
#include "pkg/sqldb/Db.hpp"
#include "pkg/sqldb/Migration.hpp"
#include "pkg/sqldb/ParticipantRepository.hpp"
#include "pkg/sqldb/Queries.hpp"
#include "pkg/utils/UniqueId.hpp"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "bench_db: %s\n", message.c_str());
    std::fprintf(stdout, "bench_db: %s\n", message.c_str());
    std::exit(1);
}

// ------------------------------------------------------------ the seat row

// The values of one seat, as Join fills them (JoinToUserRoom plus the owner).
struct SeatRow {
    int32_t meetInfoID = 0;
    std::string userName;
    int32_t joinRole = 0;
    std::string meetTitle;
    std::string id;
    std::string pid;
    int32_t isDelete = 0;
    int64_t insertDate = 0;
    bool isHidden = false;
    bool predefined = false;
    bool block = false;
    std::string permissionStr;
    std::string panelUserID;
    bool isRecorder = false;
    std::string recordType;
};

main::UserRoom toRecord(const SeatRow& r) {
    main::UserRoom seat;
    seat.set_meetinfoid(r.meetInfoID);
    seat.set_username(r.userName);
    seat.set_joinrole(r.joinRole);
    seat.set_meettitle(r.meetTitle);
    seat.set_id(r.id);
    seat.set_pid(r.pid);
    seat.set_isdelete(r.isDelete);
    seat.set_insertdate(r.insertDate);
    seat.set_ishidden(r.isHidden);
    seat.set_predefined(r.predefined);
    seat.set_block(r.block);
    seat.set_permissionstr(r.permissionStr);
    seat.set_paneluserid(r.panelUserID);
    seat.set_isrecorder(r.isRecorder);
    seat.set_recordtype(r.recordType);
    return seat;
}

// `rows` fresh seats for each of `sides` sides. Ids are time-ordered and a
// read by join key may walk the key index in id order (ORDER BY "ID" LIMIT 1):
// the sides' ids are drawn in turn, so that no side gets the older ones.
std::vector<std::vector<SeatRow>> makeSeats(int32_t meetID, size_t sides, size_t rows) {
    std::vector<std::vector<SeatRow>> seats(sides, std::vector<SeatRow>(rows));
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    for (size_t i = 0; i < rows; ++i) {
        for (size_t k = 0; k < sides; ++k) {
            SeatRow& s = seats[k][i];
            s.meetInfoID = meetID;
            s.userName = "bench user " + std::to_string(i);
            s.meetTitle = "bench meeting";
            s.id = utils::NewId();
            s.pid = utils::NewSecretId();
            s.insertDate = now;
            s.panelUserID = "bench-owner";
        }
    }
    return seats;
}

// What a read hands back: the seat's columns and the meeting's, as values.
struct ReadBack {
    std::string strings[12];
    int64_t numbers[16] = {};
    size_t rows = 0;
};

// The SQL our layer sends (see Dialect::insert and Database::firstJoined),
// with the product's placeholders.
constexpr const char* kSeatColumns[] = {"MeetInfoID",  "UserName",   "JoinRole",  "MeetTitle",
                                        "ID",          "PID",        "IsDelete",  "InsertDate",
                                        "IsHidden",    "Predefined", "Block",     "PermissionStr",
                                        "PanelUserID", "IsRecorder", "RecordType"};
constexpr const char* kMeetColumns[] = {
    "ID",          "UserPass", "UserNeedPass",  "AdminNeedPass",
    "AdminPass",   "Title",    "UserCount",     "InsertDate",
    "OwnerID",     "IsDelete", "PermissionStr", "DesktopStreamingEnable",
    "RecordEnable"};

std::string placeholder(bool postgres, int n) {
    return postgres ? "$" + std::to_string(n) : "?" + std::to_string(n);
}

std::string insertSql(bool postgres, const std::string& table) {
    std::string sql = "INSERT INTO \"" + table + "\" (";
    for (size_t i = 0; i < std::size(kSeatColumns); ++i)
        sql += (i ? ",\"" : "\"") + std::string(kSeatColumns[i]) + "\"";
    sql += ") VALUES (";
    for (size_t i = 0; i < std::size(kSeatColumns); ++i) {
        if (i) sql += ",";
        sql += placeholder(postgres, static_cast<int>(i + 1));
    }
    return sql + ")";
}

std::string selectSql(bool postgres, const std::string& table) {
    std::string sql = "SELECT ";
    for (size_t i = 0; i < std::size(kSeatColumns); ++i)
        sql += (i ? ",t0.\"" : "t0.\"") + std::string(kSeatColumns[i]) + "\"";
    for (const char* column : kMeetColumns) sql += ",t1.\"" + std::string(column) + "\"";
    sql +=
        " FROM \"" + table + "\" AS t0 LEFT JOIN \"MeetInfo\" AS t1 ON t0.\"MeetInfoID\"=t1.\"ID\"";
    sql += " WHERE t0.\"PID\"=" + placeholder(postgres, 1) + " ORDER BY t0.\"ID\" LIMIT " +
           placeholder(postgres, 2);
    return sql;
}

// Column kinds of the joined read, seat then meeting: true for text.
constexpr bool kSeatText[] = {false, true,  false, true, true, true,  false, false,
                              false, false, false, true, true, false, true};
constexpr bool kMeetText[] = {false, true, false, false, true,  true, false,
                              false, true, false, true,  false, false};

// ------------------------------------------------------------ raw sides

class RawSide {
  public:
    virtual ~RawSide() = default;
    virtual void insert(const SeatRow& seat) = 0;
    virtual void read(const std::string& pid, ReadBack& out) = 0;
};

class RawSqlite : public RawSide {
  public:
    // `prepared`: each statement prepared once and reused; otherwise prepared
    // and finalised for every row, as a one-time query is.
    RawSqlite(const std::string& path, const std::string& table, int busyTimeoutMs, bool prepared)
        : prepared_(prepared) {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
            fail("sqlite3_open_v2: " + std::string(sqlite3_errmsg(db_)));
        // The settings our layer gives each of its sessions.
        sqlite3_busy_timeout(db_, busyTimeoutMs);
        exec("PRAGMA journal_mode = WAL");
        insertText_ = insertSql(false, table);
        selectText_ = selectSql(false, table);
        if (prepared_) {
            insert_ = prepare(insertText_);
            select_ = prepare(selectText_);
        }
    }
    ~RawSqlite() override {
        sqlite3_finalize(insert_);
        sqlite3_finalize(select_);
        sqlite3_close(db_);
    }

    void insert(const SeatRow& s) override {
        sqlite3_stmt* st = prepared_ ? insert_ : prepare(insertText_);
        sqlite3_bind_int(st, 1, s.meetInfoID);
        bindText(st, 2, s.userName);
        sqlite3_bind_int(st, 3, s.joinRole);
        bindText(st, 4, s.meetTitle);
        bindText(st, 5, s.id);
        bindText(st, 6, s.pid);
        sqlite3_bind_int(st, 7, s.isDelete);
        sqlite3_bind_int64(st, 8, s.insertDate);
        sqlite3_bind_int(st, 9, s.isHidden ? 1 : 0);
        sqlite3_bind_int(st, 10, s.predefined ? 1 : 0);
        sqlite3_bind_int(st, 11, s.block ? 1 : 0);
        bindText(st, 12, s.permissionStr);
        bindText(st, 13, s.panelUserID);
        sqlite3_bind_int(st, 14, s.isRecorder ? 1 : 0);
        bindText(st, 15, s.recordType);
        if (sqlite3_step(st) != SQLITE_DONE)
            fail("raw insert: " + std::string(sqlite3_errmsg(db_)));
        finish(st);
    }

    void read(const std::string& pid, ReadBack& out) override {
        sqlite3_stmt* st = prepared_ ? select_ : prepare(selectText_);
        bindText(st, 1, pid);
        sqlite3_bind_int64(st, 2, 1);
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            ++out.rows;
            size_t text = 0, number = 0, column = 0;
            auto take = [&](bool isText) {
                if (isText) {
                    const auto* p = sqlite3_column_text(st, static_cast<int>(column));
                    out.strings[text++].assign(
                        p ? reinterpret_cast<const char*>(p) : "",
                        static_cast<size_t>(sqlite3_column_bytes(st, static_cast<int>(column))));
                } else {
                    out.numbers[number++] = sqlite3_column_int64(st, static_cast<int>(column));
                }
                ++column;
            };
            for (bool t : kSeatText) take(t);
            for (bool t : kMeetText) take(t);
        }
        if (rc != SQLITE_DONE) fail("raw read: " + std::string(sqlite3_errmsg(db_)));
        finish(st);
    }

  private:
    void finish(sqlite3_stmt* st) {
        if (prepared_)
            sqlite3_reset(st);
        else
            sqlite3_finalize(st);
    }
    static void bindText(sqlite3_stmt* st, int at, const std::string& v) {
        sqlite3_bind_text(st, at, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
    }
    sqlite3_stmt* prepare(const std::string& sql) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
            fail("prepare " + sql + ": " + sqlite3_errmsg(db_));
        return st;
    }
    void exec(const char* sql) {
        char* error = nullptr;
        if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK)
            fail(std::string(sql) + ": " + (error ? error : "?"));
    }

    bool prepared_;
    std::string insertText_, selectText_;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
    sqlite3_stmt* select_ = nullptr;
};

class RawPostgres : public RawSide {
  public:
    // `prepared`: PQprepare once, PQexecPrepared per row; otherwise
    // PQexecParams per row (parsed and planned each time, as a one-time query is).
    RawPostgres(const std::string& connection, const std::string& table, bool prepared)
        : prepared_(prepared) {
        conn_ = PQconnectdb(connection.c_str());
        if (PQstatus(conn_) != CONNECTION_OK)
            fail("PQconnectdb: " + std::string(PQerrorMessage(conn_)));
        insertText_ = insertSql(true, table);
        selectText_ = selectSql(true, table);
        if (prepared_) {
            prepare("bench_insert", insertText_, 15);
            prepare("bench_select", selectText_, 2);
        }
    }
    ~RawPostgres() override { PQfinish(conn_); }

    // Parameters go as text with the server inferring their types, as our
    // layer's driver sends them.
    void insert(const SeatRow& s) override {
        char meet[16], role[16], del[16], date[24], hidden[2], predefined[2], block[2], rec[2];
        toText(meet, s.meetInfoID);
        toText(role, s.joinRole);
        toText(del, s.isDelete);
        toText(date, s.insertDate);
        toText(hidden, s.isHidden ? 1 : 0);
        toText(predefined, s.predefined ? 1 : 0);
        toText(block, s.block ? 1 : 0);
        toText(rec, s.isRecorder ? 1 : 0);
        const char* values[15] = {meet,
                                  s.userName.c_str(),
                                  role,
                                  s.meetTitle.c_str(),
                                  s.id.c_str(),
                                  s.pid.c_str(),
                                  del,
                                  date,
                                  hidden,
                                  predefined,
                                  block,
                                  s.permissionStr.c_str(),
                                  s.panelUserID.c_str(),
                                  rec,
                                  s.recordType.c_str()};
        PGresult* res = run("bench_insert", insertText_, 15, values);
        if (PQresultStatus(res) != PGRES_COMMAND_OK)
            fail("raw insert: " + std::string(PQerrorMessage(conn_)));
        PQclear(res);
    }

    void read(const std::string& pid, ReadBack& out) override {
        const char* values[2] = {pid.c_str(), "1"};
        PGresult* res = run("bench_select", selectText_, 2, values);
        if (PQresultStatus(res) != PGRES_TUPLES_OK)
            fail("raw read: " + std::string(PQerrorMessage(conn_)));
        const int rows = PQntuples(res);
        for (int row = 0; row < rows; ++row) {
            ++out.rows;
            size_t text = 0, number = 0;
            int column = 0;
            auto take = [&](bool isText) {
                const char* v = PQgetvalue(res, row, column);
                const int length = PQgetlength(res, row, column);
                if (isText) {
                    out.strings[text++].assign(v, static_cast<size_t>(length));
                } else if (PQgetisnull(res, row, column)) {
                    out.numbers[number++] = 0;
                } else if (length > 0 && (v[0] == 't' || v[0] == 'f')) {
                    out.numbers[number++] = v[0] == 't';  // boolean columns come back as t/f
                } else {
                    int64_t n = 0;
                    std::from_chars(v, v + length, n);
                    out.numbers[number++] = n;
                }
                ++column;
            };
            for (bool t : kSeatText) take(t);
            for (bool t : kMeetText) take(t);
        }
        PQclear(res);
    }

    PGconn* conn() { return conn_; }

  private:
    template <size_t N, typename T>
    static void toText(char (&out)[N], T v) {
        *std::to_chars(out, out + N - 1, v).ptr = '\0';
    }
    PGresult* run(const char* name, const std::string& sql, int count, const char* const* values) {
        if (prepared_) return PQexecPrepared(conn_, name, count, values, nullptr, nullptr, 0);
        return PQexecParams(conn_, sql.c_str(), count, nullptr, values, nullptr, nullptr, 0);
    }
    void prepare(const char* name, const std::string& sql, int params) {
        PGresult* res = PQprepare(conn_, name, sql.c_str(), params, nullptr);
        if (PQresultStatus(res) != PGRES_COMMAND_OK)
            fail("PQprepare " + sql + ": " + PQerrorMessage(conn_));
        PQclear(res);
    }

    bool prepared_;
    std::string insertText_, selectText_;
    PGconn* conn_ = nullptr;
};

// ------------------------------------------------------------ measuring

// The database layer, lent to the record queries while the result lives.
lifetime::Lent<db::Database> openLayer(const std::string& driver, const std::string& connection) {
    auto opened = sqldb::OpenDb(driver, connection);
    if (!opened) fail("open " + driver + ": " + opened.error().message);
    lifetime::Lent<db::Database> layer(std::move(*opened), sqldb::LendDb);
    if (!sqldb::MigrateTables()) fail("migration failed");
    return layer;
}

void execute(db::Database& database, const std::string& text) {
    db::Sql sql;
    sql << text;
    if (auto done = database.execute(sql); !done) fail(text + ": " + done.error().message);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Wall and CPU time of one side's share of a run. The CPU time is this
// process's (every statement runs on the calling thread): it tells the
// client's own cost apart from the database's.
struct Spent {
    double seconds = 0, cpuSeconds = 0;
    template <typename F>
    void add(F&& work) {
        const auto started = Clock::now();
        const double cpuStarted = threadCpuSeconds();
        work();
        cpuSeconds += threadCpuSeconds() - cpuStarted;
        seconds += std::chrono::duration<double>(Clock::now() - started).count();
    }
};

struct Rates {
    std::vector<double> insert, read, insertCpu, readCpu;  // rows/s, CPU us per row
    void add(size_t rows, const Spent& in, const Spent& out) {
        const double n = static_cast<double>(rows);
        insert.push_back(n / in.seconds);
        insertCpu.push_back(in.cpuSeconds * 1e6 / n);
        read.push_back(n / out.seconds);
        readCpu.push_back(out.cpuSeconds * 1e6 / n);
    }
};

// Median over runs of the ratio of two sides within each run.
double medianRatio(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> ratios;
    for (size_t i = 0; i < a.size(); ++i) ratios.push_back(a[i] / b[i]);
    return median(ratios);
}

int seats(const std::string& driver, const std::string& connection, size_t rows, int runs) {
    const bool postgres = driver == "postgres";
    const auto lent = openLayer(driver, connection);
    db::Database& database = *lent;

    main::MeetInfo meet;
    meet.set_title("bench meeting");
    meet.set_usercount(100000);
    meet.set_ownerid("bench-owner");
    meet.set_insertdate(static_cast<int64_t>(std::time(nullptr)));
    if (!sqldb::AddMeetInfo(meet)) fail("AddMeetInfo failed");

    // Each raw side has a table of its own, made by the layer's own CREATE TABLE
    // for the seats under another name (same columns, types and key): a read
    // by join key scans its table, so every side reads a table of its own rows.
    const std::vector<std::string> tables = {"UserRoom", "bench_seat_prepared",
                                             "bench_seat_one_time"};
    const std::string createSeats =
        database.dialect().createTable(*database.table(main::UserRoom::descriptor()));
    for (size_t k = 1; k < tables.size(); ++k) {
        execute(database, "DROP TABLE IF EXISTS \"" + tables[k] + "\"");
        std::string create = createSeats;
        const std::string layerName = "\"UserRoom\"";
        create.replace(create.find(layerName), layerName.size(), "\"" + tables[k] + "\"");
        execute(database, create);
    }
    auto openRaw = [&](const std::string& table, bool prepared) -> std::unique_ptr<RawSide> {
        if (postgres) return std::make_unique<RawPostgres>(connection, table, prepared);
        return std::make_unique<RawSqlite>(connection, table, 30000, prepared);
    };
    auto rawPrepared = openRaw(tables[1], true);
    auto rawOneTime = openRaw(tables[2], false);
    auto emptyTables = [&] {
        for (const auto& table : tables)
            execute(database, (postgres ? "TRUNCATE \"" : "DELETE FROM \"") + table + "\"");
    };

    // A side inserts its fresh seats into its table, then reads each back by
    // its join key and checks that the meeting came with it.
    struct Side {
        const char* name;
        std::function<void(const SeatRow&)> insert;
        std::function<bool(const SeatRow&)> read;  // found, with its meeting
        Rates rates;
    };
    auto rawSide = [&](const char* name, RawSide& raw) {
        return Side{name,
                    [&raw](const SeatRow& v) { raw.insert(v); },
                    [&raw, &meet](const SeatRow& v) {
                        ReadBack back;
                        raw.read(v.pid, back);
                        return back.rows == 1 && back.numbers[8] == meet.id();
                    },
                    {}};
    };
    std::vector<Side> sides;
    sides.push_back({"layer",
                     [](const SeatRow& v) {
                         main::UserRoom seat = toRecord(v);
                         if (!sqldb::AddParticipant(seat)) fail("AddParticipant failed");
                     },
                     [&meet](const SeatRow& v) {
                         auto seat = sqldb::GetParticipant(v.pid);
                         if (!seat) fail("GetParticipant failed");
                         return seat->has_meetinfo() && seat->meetinfo().id() == meet.id();
                     },
                     {}});
    sides.push_back(rawSide("raw prepared", *rawPrepared));
    sides.push_back(rawSide("raw one-time", *rawOneTime));

    // The sides take turns in chunks of rows, the first of each turn rotating,
    // so that a change in the machine's conditions (another process, the
    // disk's flush latency) reaches every side alike.
    constexpr size_t kChunk = 50;
    auto measure = [&](int run) {
        emptyTables();
        const auto values = makeSeats(meet.id(), sides.size(), rows);
        std::vector<Spent> inserted(sides.size()), read(sides.size());
        std::vector<size_t> found(sides.size(), 0);
        auto turns = [&](const std::function<void(size_t side, const SeatRow&)>& each,
                         std::vector<Spent>& spent) {
            for (size_t from = 0, turn = static_cast<size_t>(run); from < rows;
                 from += kChunk, ++turn) {
                const size_t to = std::min(rows, from + kChunk);
                for (size_t k = 0; k < sides.size(); ++k) {
                    const size_t side = (turn + k) % sides.size();
                    spent[side].add([&] {
                        for (size_t i = from; i < to; ++i) each(side, values[side][i]);
                    });
                }
            }
        };
        turns([&](size_t side, const SeatRow& v) { sides[side].insert(v); }, inserted);
        turns([&](size_t side, const SeatRow& v) { found[side] += sides[side].read(v); }, read);
        for (size_t k = 0; k < sides.size(); ++k) {
            if (found[k] != rows)
                fail(std::string(sides[k].name) + " read back " + std::to_string(found[k]) +
                     " of " + std::to_string(rows) + " seats with their meeting");
            sides[k].rates.add(rows, inserted[k], read[k]);
        }
    };

    std::printf("%s: %zu seats per side and run, %d runs, autocommit, one statement at a time\n",
                driver.c_str(), rows, runs);
    for (int run = 0; run < runs; ++run) {
        measure(run);
        std::printf("  run %d:", run + 1);
        for (const Side& side : sides)
            std::printf("  %s insert %.0f read %.0f", side.name, side.rates.insert.back(),
                        side.rates.read.back());
        std::printf(" rows/s\n");
        std::fflush(stdout);
    }
    emptyTables();

    const Rates& layer = sides[0].rates;
    const Rates& raw = sides[1].rates;
    const Rates& oneTime = sides[2].rates;
    auto line = [&](const char* what, auto rates, auto cpu) {
        std::printf(
            "%s %s: layer %.0f rows/s, raw prepared %.0f rows/s, layer/raw %.2f (goal >= 0.8)\n",
            driver.c_str(), what, median(layer.*rates), median(raw.*rates),
            medianRatio(layer.*rates, raw.*rates));
        std::printf(
            "    raw one-time (prepared per row) %.0f rows/s, layer/one-time %.2f; "
            "client CPU per row: layer %.0f us, raw prepared %.0f us, raw one-time %.0f us\n",
            median(oneTime.*rates), medianRatio(layer.*rates, oneTime.*rates), median(layer.*cpu),
            median(raw.*cpu), median(oneTime.*cpu));
    };
    line("insert seat     ", &Rates::insert, &Rates::insertCpu);
    line("read seat by key", &Rates::read, &Rates::readCpu);
    rawPrepared.reset();
    rawOneTime.reset();
    for (size_t k = 1; k < tables.size(); ++k)
        execute(database, "DROP TABLE \"" + tables[k] + "\"");
    return 0;
}

// ------------------------------------------------------------ departures

std::atomic<bool> counting{false};
std::atomic<int> sqliteUpdates{0};

int traceStatement(unsigned, void*, void* statement, void*) {
    if (!counting.load(std::memory_order_relaxed)) return 0;
    const char* text = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
    if (text && std::strncmp(text, "UPDATE \"Connection\"", 19) == 0) ++sqliteUpdates;
    return 0;
}

// Runs for every connection opened after registration, the layer's pool included.
int traceConnection(sqlite3* db, const char**, const sqlite3_api_routines*) {
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, traceStatement, nullptr);
    return SQLITE_OK;
}

void pgExec(PGconn* conn, const std::string& sql) {
    PGresult* res = PQexec(conn, sql.c_str());
    const auto status = PQresultStatus(res);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
        fail(sql + ": " + PQerrorMessage(conn));
    PQclear(res);
}

int64_t pgCount(PGconn* conn, const std::string& sql) {
    PGresult* res = PQexec(conn, sql.c_str());
    if (PQresultStatus(res) != PGRES_TUPLES_OK) fail(sql + ": " + PQerrorMessage(conn));
    const int64_t n = std::atoll(PQgetvalue(res, 0, 0));
    PQclear(res);
    return n;
}

int departures(const std::string& driver, const std::string& connection, int participants) {
    const bool postgres = driver == "postgres";
    if (!postgres)
        sqlite3_auto_extension(
            reinterpret_cast<void (*)()>(reinterpret_cast<void*>(&traceConnection)));
    const auto layer = openLayer(driver, connection);
    db::Database& database = *layer;
    execute(database, "DELETE FROM \"Connection\"");

    std::vector<std::string> ids;
    for (int i = 0; i < participants; ++i) {
        main::Connection c;
        c.set_id(utils::NewId());
        c.set_meetinfoid(1);
        c.set_name("bench user " + std::to_string(i));
        c.set_status("join");
        c.set_joindate(static_cast<int64_t>(std::time(nullptr)));
        if (!sqldb::AddConnection(c)) fail("AddConnection failed");
        ids.push_back(c.id());
    }

    std::unique_ptr<RawPostgres> observer;
    if (postgres) {
        observer = std::make_unique<RawPostgres>(connection, "UserRoom", false);
        PGconn* pg = observer->conn();
        pgExec(pg, "DROP TABLE IF EXISTS bench_update_count");
        pgExec(pg, "CREATE TABLE bench_update_count (n bigint NOT NULL)");
        pgExec(pg, "INSERT INTO bench_update_count VALUES (0)");
        pgExec(pg,
               "CREATE OR REPLACE FUNCTION bench_count_update() RETURNS trigger LANGUAGE plpgsql "
               "AS $$ BEGIN UPDATE bench_update_count SET n = n + 1; RETURN NULL; END $$");
        pgExec(pg,
               "CREATE TRIGGER bench_count_update AFTER UPDATE ON \"Connection\" "
               "FOR EACH STATEMENT EXECUTE FUNCTION bench_count_update()");
    }

    auto stillJoined = [&] {
        auto n =
            database.count(main::Connection::descriptor(), {db::Eq("Status", std::string("join"))});
        if (!n) fail("count failed: " + n.error().message);
        return *n;
    };

    auto updatesSoFar = [&]() -> int64_t {
        if (postgres) return pgCount(observer->conn(), "SELECT n FROM bench_update_count");
        return sqliteUpdates.load();
    };
    sqldb::participantRepository writer;
    counting = true;

    // One burst of status changes, all within the writer's collection second;
    // done when `joinedAfter` rows are still "join".
    auto burst = [&](const char* what, const std::function<const char*(size_t)>& statusOf,
                     int64_t joinedAfter) {
        const int64_t before = updatesSoFar();
        const auto started = Clock::now();
        for (size_t i = 0; i < ids.size(); ++i) writer.Set(ids[i], statusOf(i));
        const double setMs =
            std::chrono::duration<double, std::milli>(Clock::now() - started).count();
        while (stillJoined() != joinedAfter) {
            if (Clock::now() - started > std::chrono::seconds(10))
                fail(std::string(what) + ": not written within 10 s");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const double writtenAfter = std::chrono::duration<double>(Clock::now() - started).count();
        // Anything the writer still had to say would come within its next second.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        const int64_t updates = updatesSoFar() - before;
        std::printf(
            "%s %s: %zu status changes within %.1f ms, written after %.2f s: "
            "UPDATE statements executed: %lld (goal <= 2)\n",
            driver.c_str(), what, ids.size(), setMs, writtenAfter, static_cast<long long>(updates));
        std::fflush(stdout);
        return updates;
    };
    const int64_t departed = burst(
        "departures", [](size_t) { return "left"; }, 0);
    // Every second participant comes back, the others leave again: both statuses in one flush.
    const int64_t mixed = burst(
        "rejoins and departures", [](size_t i) { return i % 2 ? "left" : "join"; },
        static_cast<int64_t>((ids.size() + 1) / 2));
    counting = false;

    if (postgres) {
        PGconn* pg = observer->conn();
        pgExec(pg, "DROP TRIGGER bench_count_update ON \"Connection\"");
        pgExec(pg, "DROP FUNCTION bench_count_update()");
        pgExec(pg, "DROP TABLE bench_update_count");
    }
    // The writer's thread is detached and idle; the process ends here.
    std::_Exit(departed <= 2 && mixed <= 2 ? 0 : 1);
}

}  // namespace

namespace benchdb {

int Run(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr,
                     "usage: %s seats <sqlite3|postgres> <connection> [rows] [runs]\n"
                     "       %s departures <sqlite3|postgres> <connection> [participants]\n",
                     argv[0], argv[0]);
        return 2;
    }
    const std::string mode = argv[1], driver = argv[2], connection = argv[3];
    if (driver != "sqlite3" && driver != "postgres") fail("driver must be sqlite3 or postgres");
    if (mode == "seats")
        return seats(driver, connection, argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 1000,
                     argc > 5 ? std::atoi(argv[5]) : 5);
    if (mode == "departures")
        return departures(driver, connection, argc > 4 ? std::atoi(argv[4]) : 1000);
    fail("unknown mode " + mode);
}

}  // namespace benchdb
