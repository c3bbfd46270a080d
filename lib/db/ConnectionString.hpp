#pragma once
// Connection strings as deployments write them for each driver, translated
// into what the client libraries behind SOCI take, and masked for the log.
//
//   postgres   keyword/value text ("host=... user=... dbname=...") or a
//              postgres:// / postgresql:// URL  -> libpq keyword/value text
//   mysql      user:password@tcp(host:port)/dbname?params -> SOCI mysql keywords
//   sqlserver  sqlserver://user:password@host:port?database=name (or the
//              "server=...;user id=...;password=..." form) -> ODBC text for FreeTDS
//   sqlite3    a file path                      -> SOCI sqlite3 keywords
#include <string>
#include <string_view>

#include "lib/db/Error.hpp"
#include "lib/db/Product.hpp"

namespace db {

Result<std::string> TranslateConnectionString(Product product, std::string_view text);

// The same text with every password replaced by the secret mask, whatever
// the form (URL user info, Go-style DSN, key=value and key='value' pairs,
// ODBC {braced} values, query parameters).
std::string MaskConnectionString(std::string_view text);

// The database file named by a sqlite3 connection string ("file:" prefix and
// query parameters removed); empty when none is named.
std::string SqlitePath(std::string_view text);

}  // namespace db
