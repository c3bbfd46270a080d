#pragma once
// The one shared database handle of the process. The services record opens it
// at start-up (OpenAndMigrate in Migration.hpp) and lends it to GetDb for its
// whole life; tests open their own with OpenDb and lend it the same way.
#include <memory>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>

#include "lib/db/Database.hpp"
#include "lib/lifetime/Slot.hpp"

namespace sqldb {

using db::Result;

// The shared handle, safe for concurrent use. Stops the process when no
// database is lent (a use before start-up or after shutdown).
Result<db::Database*> GetDb();

// Lends the handle to GetDb until the lease ends.
[[nodiscard]] lifetime::Lease LendDb(db::Database& database);

// Opens the database named by the settings Driver_name and Connection_string,
// logging both (the password masked). Stops the process when the driver is
// not one of the four accepted names or the database cannot be opened
// ("failed to connect database").
std::unique_ptr<db::Database> OpenConfiguredDb();

// Opens a database with the stored record types registered, without the
// logging and without stopping the process: for tests and tools. An unknown
// driver name is an error naming the accepted ones.
Result<std::unique_ptr<db::Database>> OpenDb(std::string_view driverName,
                                             std::string_view connectionString);

// The stored record types, in migration order.
const std::vector<const google::protobuf::Descriptor*>& TableOrder();

// Logs the message and ends the process with status 1 (the few failures that
// stop start-up).
[[noreturn]] void StopProcess(std::string_view message);

}  // namespace sqldb
