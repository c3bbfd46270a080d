#pragma once
// The one shared database handle of the process.
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>

#include "lib/db/Database.hpp"

namespace sqldb {

using db::Result;

// The shared handle. The first call opens the database named by the settings
// Driver_name and Connection_string (logging both, the password masked) and
// stops the process when the driver is not one of the four accepted names or
// the database cannot be opened ("failed to connect database"). Later calls
// return the same handle; it is safe for concurrent use.
Result<db::Database*> GetDb();

// Opens a database and makes it the shared handle, without the logging and
// without stopping the process: for start-up paths that want the error, and
// for tests. An unknown driver name is an error naming the accepted ones.
Result<db::Database*> OpenDb(std::string_view driverName, std::string_view connectionString);

// Drops the shared handle (tests switch databases with it). Not for use while
// other threads still run statements.
void CloseDb();

// The stored record types, in migration order.
const std::vector<const google::protobuf::Descriptor*>& TableOrder();

// Logs the message and ends the process with status 1 (the few failures that
// stop start-up).
[[noreturn]] void StopProcess(std::string_view message);

}  // namespace sqldb
