#include <gtest/gtest.h>

#include "lib/db/ConnectionString.hpp"

namespace {

using db::Product;

struct Translation {
    Product product;
    const char* input;
    const char* expected;
};

TEST(ConnectionString, TranslatesWhatDeploymentsWrite) {
    const Translation cases[] = {
        // PostgreSQL keyword/value text, re-quoted for libpq.
        {Product::postgres,
         "host=127.0.0.1 port=5432 user=postgres password=secret dbname=convoke sslmode=disable",
         "host='127.0.0.1' port='5432' user='postgres' password='secret' dbname='convoke' "
         "sslmode='disable'"},
        {Product::postgres, "host = db user='o\\'neil' password='a b'",
         "host='db' user='o\\'neil' password='a b'"},
        // Settings of other drivers are dropped; a time zone becomes a session option.
        {Product::postgres, "host=db dbname=x TimeZone=Asia/Tehran pool_max_conns=10",
         "host='db' dbname='x' options='-c TimeZone=Asia/Tehran'"},
        // URLs become keyword/value text with the parts decoded.
        {Product::postgres, "postgres://app:p%40ss%2Fw@db.example:5433/meet?sslmode=require",
         "user='app' password='p@ss/w' host='db.example' port='5433' dbname='meet' "
         "sslmode='require'"},
        {Product::postgres, "postgresql://[::1]:5432,other/db",
         "host='::1,other' port='5432,' dbname='db'"},
        // MySQL DSN as the Go driver reads it.
        {Product::mysql,
         "convoke:convoke@tcp(127.0.0.1:3306)/"
         "convoke_test?charset=utf8mb4&parseTime=True&loc=Local",
         "host='127.0.0.1' port=3306 user='convoke' password='convoke' db='convoke_test' "
         "charset='utf8mb4'"},
        {Product::mysql,
         "root:pa:ss@wo'rd@tcp([::1]:3307)/db?timeout=1500ms&readTimeout=2s&charset=utf8,latin1",
         "host='::1' port=3307 user='root' password='pa:ss@wo\\'rd' db='db' connect_timeout=2 "
         "read_timeout=2 "
         "charset='utf8'"},
        {Product::mysql, "u:p@/db",
         "host='127.0.0.1' port=3306 user='u' password='p' db='db' charset='utf8mb4'"},
        {Product::mysql, "u@unix(/run/mysqld/mysqld.sock)/db",
         "unix_socket='/run/mysqld/mysqld.sock' user='u' db='db' charset='utf8mb4'"},
        {Product::mysql, "u:p@tcp(db)/",
         "host='db' port=3306 user='u' password='p' charset='utf8mb4'"},
        // SQL Server to an ODBC text for FreeTDS.
        {Product::sqlserver, "sqlserver://sa:S3cr;t}x@db.local:1444?database=convoke",
         "DRIVER={FreeTDS};SERVER=db.local;PORT=1444;DATABASE=convoke;UID=sa;PWD={S3cr;t}}x};TDS_"
         "Version=7.4;"
         "ClientCharset=UTF-8"},
        {Product::sqlserver, "sqlserver://sa:pw@db/SQLEXPRESS?database=m&encrypt=disable",
         "DRIVER={FreeTDS};SERVER=db\\SQLEXPRESS;DATABASE=m;UID=sa;PWD={pw};TDS_Version=7.4;"
         "ClientCharset=UTF-8;"
         "Encryption=off"},
        {Product::sqlserver, "sqlserver://sa:p%20w@db?database=m&encrypt=true",
         "DRIVER={FreeTDS};SERVER=db;PORT=1433;DATABASE=m;UID=sa;PWD={p "
         "w};TDS_Version=7.4;ClientCharset=UTF-8;"
         "Encryption=require"},
        {Product::sqlserver, "server=db,1435;user id=sa;password=pw;database=m",
         "DRIVER={FreeTDS};SERVER=db;PORT=1435;DATABASE=m;UID=sa;PWD={pw};TDS_Version=7.4;"
         "ClientCharset=UTF-8"},
        // SQLite: a file path.
        {Product::sqlite, "./up/convoke.db", "db=\"./up/convoke.db\""},
        {Product::sqlite, "/data/my db/convoke.db", "db=\"/data/my db/convoke.db\""},
        {Product::sqlite, "file:test.db?cache=shared&_busy_timeout=5000", "db=\"test.db\""},
    };
    for (const auto& c : cases) {
        auto translated = db::TranslateConnectionString(c.product, c.input);
        ASSERT_TRUE(translated) << c.input << ": " << translated.error().message;
        EXPECT_EQ(*translated, c.expected) << c.input;
    }
}

TEST(ConnectionString, RefusesWhatCannotBeHonoured) {
    const std::pair<Product, const char*> cases[] = {
        {Product::mysql, "u:p@tcp(db:3306)"},                   // no database part
        {Product::mysql, "u:p@tcp(db:99999)/x"},                // bad port
        {Product::mysql, "u:p@tcp(db:3306/x"},                  // unclosed address
        {Product::mysql, "u:p@tcp(db:3306)/x?tls=true"},        // TLS asked for and not available
        {Product::mysql, "u:p@tcp(db:3306)/x?timeout=soon"},    // bad duration
        {Product::mysql, "u:p@pipe(x)/x"},                      // unknown network
        {Product::postgres, "host=db password='unterminated"},  // broken quoting
        {Product::postgres, "host db"},                         // no "="
        {Product::sqlserver, "sqlserver://sa:pw@db:port?database=m"},
        {Product::sqlite, ""},
        {Product::sqlite, "a\"b.db"},
    };
    for (const auto& [product, input] : cases) {
        auto translated = db::TranslateConnectionString(product, input);
        EXPECT_FALSE(translated) << input << " -> " << translated.value_or("");
        if (!translated) {
            EXPECT_EQ(translated.error().kind, db::Error::Kind::invalidArgument);
        }
    }
}

TEST(ConnectionString, MasksThePasswordInEveryForm) {
    const std::pair<const char*, const char*> cases[] = {
        {"host=db user=u password=Secr3t dbname=x", "host=db user=u password=****** dbname=x"},
        {"host=db password = 'Sec ret' dbname=x", "host=db password = ****** dbname=x"},
        {"postgres://app:Secr3t@db:5432/x?sslmode=disable",
         "postgres://app:******@db:5432/x?sslmode=disable"},
        {"postgresql://app@db/x?password=Secr3t&sslmode=disable",
         "postgresql://app@db/x?password=******&sslmode=disable"},
        {"convoke:Secr3t@tcp(127.0.0.1:3306)/x?charset=utf8mb4",
         "convoke:******@tcp(127.0.0.1:3306)/x?charset=utf8mb4"},
        {"root:Se:cr@3t@tcp(db)/x", "root:******@tcp(db)/x"},
        {"sqlserver://sa:Secr3t@db:1433?database=x", "sqlserver://sa:******@db:1433?database=x"},
        {"server=db;user id=sa;Password=Secr3t;database=x",
         "server=db;user id=sa;Password=******;database=x"},
        {"DRIVER={FreeTDS};UID=sa;PWD={Sec;r}}3t};DATABASE=x",
         "DRIVER={FreeTDS};UID=sa;PWD=******;DATABASE=x"},
        {"./up/convoke.db", "./up/convoke.db"},
        {"host=db passfile=/x/.pgpass", "host=db passfile=/x/.pgpass"},
    };
    for (const auto& [input, masked] : cases) {
        const std::string out = db::MaskConnectionString(input);
        EXPECT_EQ(out, masked) << input;
        EXPECT_EQ(out.find("Secr3t"), std::string::npos) << input;
        EXPECT_EQ(out.find("Sec ret"), std::string::npos) << input;
    }
}

TEST(ConnectionString, DriverNamesAreExact) {
    EXPECT_EQ(db::ProductFromDriverName("postgres"), Product::postgres);
    EXPECT_EQ(db::ProductFromDriverName("sqlserver"), Product::sqlserver);
    EXPECT_EQ(db::ProductFromDriverName("mysql"), Product::mysql);
    EXPECT_EQ(db::ProductFromDriverName("sqlite3"), Product::sqlite);
    for (const char* other : {"Postgres", "sqlite", "SQLITE3", "mssql", ""})
        EXPECT_FALSE(db::ProductFromDriverName(other)) << other;
}

}  // namespace
