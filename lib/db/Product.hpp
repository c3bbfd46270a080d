#pragma once
// The four database products the server runs on.
#include <optional>
#include <string_view>

namespace db {

enum class Product { postgres, sqlserver, mysql, sqlite };

// The driver names deployments write in their configuration, compared exactly
// (letter case included): "postgres", "sqlserver", "mysql", "sqlite3".
std::optional<Product> ProductFromDriverName(std::string_view driverName);

// "postgres", "sqlserver", "mysql" or "sqlite3".
std::string_view DriverName(Product product);

// The accepted driver names for messages: "postgres, sqlserver, mysql, sqlite3".
std::string_view AcceptedDriverNames();

}  // namespace db
