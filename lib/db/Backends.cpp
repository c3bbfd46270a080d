/*
 * Maps each Product to the SOCI backend factory linked for it; SQL Server goes through ODBC.
 */
#include "lib/db/Backends.hpp"

#include <soci/mysql/soci-mysql.h>
#include <soci/odbc/soci-odbc.h>
#include <soci/postgresql/soci-postgresql.h>
#include <soci/sqlite3/soci-sqlite3.h>

namespace db {

const soci::backend_factory& BackendFor(Product product) {
    switch (product) {
        case Product::postgres:
            return *soci::factory_postgresql();
        case Product::mysql:
            return *soci::factory_mysql();
        case Product::sqlserver:
            return *soci::factory_odbc();
        case Product::sqlite:
            return *soci::factory_sqlite3();
    }
    // Reached only for a value outside the enumerators, with SQLite as the fallback.
    return *soci::factory_sqlite3();
}

}  // namespace db
