/*
 * Opens the database, registers the stored record types on it and hands out the one shared handle.
 * OpenConfiguredDb wraps OpenDb with logging and ends the process on failure, whereas OpenDb
 * reports an error to its caller. The handle has to be lent through LendDb before GetDb is used,
 * and the lease kept while GetDb may be called.
 */
#include "pkg/sqldb/Db.hpp"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "dto/model.pb.h"
#include "dto/recorder.pb.h"
#include "lib/db/ConnectionString.hpp"
#include "pkg/Config/Config.hpp"
#include "pkg/logger/Log.hpp"
#include "pkg/sqldb/records.pb.h"

namespace sqldb {

namespace {

lifetime::Slot<db::Database> lentDatabase("sqldb::GetDb");

// Package initialisation: announced on standard output once.
const bool packageInitialised = [] {
    std::fputs("start init database\n", stdout);
    std::fflush(stdout);
    return true;
}();

// hardware_concurrency may return 0, which leaves the floor of 16; 2 cores also give 16, and 8
// cores give 32.
db::Options poolOptions() {
    db::Options options;
    // Request handlers and background tasks run statements side by side.
    options.poolSize = std::max(16u, 4 * std::thread::hardware_concurrency());
    return options;
}

}  // namespace

const std::vector<const google::protobuf::Descriptor*>& TableOrder() {
    // MigrateTables pairs this list with kLines by index, so both must change together; the last
    // entry is the one whose failure stops start-up.
    static const std::vector<const google::protobuf::Descriptor*> order = {
        main::MeetInfo::descriptor(),
        main::UserRoom::descriptor(),
        main::Chat::descriptor(),
        main::FileModel::descriptor(),
        main::PanelUser::descriptor(),
        sqldb::BlockUser::descriptor(),
        main::OfficeFile::descriptor(),
        main::Connection::descriptor(),
        sqldb::ProfessionalDocDb::descriptor(),
        main::RecordDbItem::descriptor(),
    };
    return order;
}

void StopProcess(std::string_view message) {
    LOG_ERROR(message);
    // _Exit runs no destructors or exit handlers and need not flush streams, so the log and stdout
    // are flushed first.
    logger::Flush();
    std::fflush(stdout);
    std::_Exit(1);
}

Result<std::unique_ptr<db::Database>> OpenDb(std::string_view driverName,
                                             std::string_view connectionString) {
    auto product = db::ProductFromDriverName(driverName);
    if (!product) {
        return std::unexpected(db::Error::Invalid("Driver_name \"" + std::string(driverName) +
                                                  "\" is not one of " +
                                                  std::string(db::AcceptedDriverNames())));
    }
    auto opened = db::Database::Open(*product, connectionString, poolOptions());
    if (!opened) return std::unexpected(opened.error());
    // PagedList and MigrateTables look schemas up by descriptor and dereference the result
    // directly, so the types are registered before the handle is given out.
    for (const auto* descriptor : TableOrder()) (*opened)->registerTable(descriptor);
    return std::move(*opened);
}

std::unique_ptr<db::Database> OpenConfiguredDb() {
    const auto& config = Config::Get();
    LOG("db driver_name : ", config.Driver_name);
    LOG("db connection_string : ", db::MaskConnectionString(config.Connection_string));
    // Checked here as well as in OpenDb, so that a wrong driver name ends with its own message
    // instead of the general connection failure.
    if (!db::ProductFromDriverName(config.Driver_name)) {
        StopProcess("Driver_name \"" + config.Driver_name + "\" is not one of " +
                    std::string(db::AcceptedDriverNames()) + "; no database can be opened");
    }
    auto opened = OpenDb(config.Driver_name, config.Connection_string);
    if (!opened) {
        LOG(opened.error());
        StopProcess("failed to connect database");
    }
    return std::move(*opened);
}

Result<db::Database*> GetDb() {
    return &lentDatabase.get();
}

lifetime::Lease LendDb(db::Database& database) {
    return lentDatabase.lend(database);
}

}  // namespace sqldb
