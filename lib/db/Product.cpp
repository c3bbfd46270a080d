/*
 * Translates between configured driver names and Product values; a new product needs an entry in
 * both mappings and in the message list.
 */
#include "lib/db/Product.hpp"

namespace db {

std::optional<Product> ProductFromDriverName(std::string_view driverName) {
    if (driverName == "postgres") return Product::postgres;
    if (driverName == "sqlserver") return Product::sqlserver;
    if (driverName == "mysql") return Product::mysql;
    // The configured name is "sqlite3", although the enumerator is sqlite; plain "sqlite" yields
    // nullopt.
    if (driverName == "sqlite3") return Product::sqlite;
    return std::nullopt;
}

std::string_view DriverName(Product product) {
    switch (product) {
        case Product::postgres:
            return "postgres";
        case Product::sqlserver:
            return "sqlserver";
        case Product::mysql:
            return "mysql";
        case Product::sqlite:
            return "sqlite3";
    }
    // Only a value outside the enumeration gets here.
    return "";
}

std::string_view AcceptedDriverNames() {
    return "postgres, sqlserver, mysql, sqlite3";
}

}  // namespace db
