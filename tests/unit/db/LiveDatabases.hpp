#pragma once
// The products a persistence test runs on: SQLite always, PostgreSQL and
// MariaDB/MySQL when CONVOKE_TEST_POSTGRES / CONVOKE_TEST_MYSQL name a server
// (scripts/test-services.sh starts both). Each test gets a namespace of its
// own (a file, a schema, a database), so tests run in parallel without
// seeing each other's tables.
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/db/Database.hpp"

namespace livedb {

inline std::string productName(db::Product product) {
    return std::string(db::DriverName(product));
}

// Products to run on; a product whose variable is unset is still listed so
// that its tests show up as skipped with the reason.
inline std::vector<db::Product> Products() {
    return {db::Product::sqlite, db::Product::postgres, db::Product::mysql};
}

inline const char* EnvFor(db::Product product) {
    switch (product) {
        case db::Product::postgres:
            return "CONVOKE_TEST_POSTGRES";
        case db::Product::mysql:
            return "CONVOKE_TEST_MYSQL";
        default:
            return nullptr;
    }
}

// Empty when the product can run here, else why it is skipped.
inline std::string SkipReason(db::Product product) {
    const char* name = EnvFor(product);
    if (!name) return {};
    const char* value = std::getenv(name);
    if (value && *value) return {};
    return std::string(name) + " is not set (source scripts/test-services.sh; start_test_services)";
}

inline std::string UniqueName() {
    static std::atomic<int> counter{0};
    std::random_device random;
    return "t" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_" +
           std::to_string(random() % 100000);
}

// An isolated database on one product, dropped at the end of the test.
class Namespace {
  public:
    explicit Namespace(db::Product product) : product_(product), name_(UniqueName()) {
        switch (product) {
            case db::Product::sqlite: {
                dir_ = std::filesystem::temp_directory_path() / ("convoke-" + name_);
                std::filesystem::create_directories(dir_);
                connection_ = (dir_ / "test.db").string();
                break;
            }
            case db::Product::postgres: {
                base_ = std::getenv("CONVOKE_TEST_POSTGRES");
                runOnBase("CREATE SCHEMA " + name_);
                // The application name marks this namespace's sessions, so a test
                // that ends sessions ends only its own.
                connection_ = base_ + " options='-c search_path=" + name_ +
                              " -c application_name=" + name_ + "'";
                break;
            }
            case db::Product::mysql: {
                base_ = std::getenv("CONVOKE_TEST_MYSQL");
                runOnBase("CREATE DATABASE " + name_ + " CHARACTER SET utf8mb4");
                // user:password@tcp(host:port)/dbname?params -> same with our database.
                const size_t slash = base_.rfind('/');
                const size_t question = base_.find('?', slash);
                connection_ = base_.substr(0, slash + 1) + name_ +
                              (question == std::string::npos ? "" : base_.substr(question));
                break;
            }
            case db::Product::sqlserver:
                break;
        }
    }

    ~Namespace() {
        switch (product_) {
            case db::Product::sqlite: {
                std::error_code ignored;
                std::filesystem::remove_all(dir_, ignored);
                break;
            }
            case db::Product::postgres:
                runOnBase("SET client_min_messages = warning; DROP SCHEMA " + name_ + " CASCADE");
                break;
            case db::Product::mysql:
                runOnBase("DROP DATABASE " + name_);
                break;
            case db::Product::sqlserver:
                break;
        }
    }

    const std::string& connectionString() const { return connection_; }
    db::Product product() const { return product_; }

  private:
    void runOnBase(const std::string& statement) {
        db::Options options;
        options.poolSize = 1;
        options.diagnostics = false;
        auto admin = db::Database::Open(product_, base_, options);
        ASSERT_TRUE(admin) << admin.error().message;
        db::Sql sql;
        sql << statement;
        auto done = (*admin)->execute(sql);
        ASSERT_TRUE(done) << done.error().message;
    }

    db::Product product_;
    std::string name_;
    std::string base_;
    std::string connection_;
    std::filesystem::path dir_;
};

}  // namespace livedb
