#pragma once
// A PostgreSQL or MariaDB server of one test's own, in a temporary folder on
// a free loopback port, that the test may stop and start again: a database
// outage under live writes. Built like scripts/test-services.sh builds the
// shared ones (which other tests use, and which must never go down). Skipped
// when the shared services are not there (their variables name the tools).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "lib/db/Product.hpp"
#include "tests/unit/db/LiveDatabases.hpp"

namespace livedb {

class RestartableServer {
  public:
    explicit RestartableServer(db::Product product) : product_(product) {
        dir_ = std::filesystem::temp_directory_path() / ("convoke-outage-" + UniqueName());
        std::filesystem::create_directories(dir_);
        port_ = freePort();
    }
    ~RestartableServer() {
        stop();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    // Empty when this product's server can be made here, else why not.
    static std::string SkipReason(db::Product product) {
        if (auto reason = livedb::SkipReason(product); !reason.empty()) return reason;
        if (product == db::Product::postgres && !std::getenv("CONVOKE_TEST_POSTGRES_BIN"))
            return "CONVOKE_TEST_POSTGRES_BIN is not set";
        return {};
    }

    // Creates the data folder and starts the server with one empty database.
    bool create() {
        if (product_ == db::Product::postgres) {
            std::filesystem::permissions(dir_, std::filesystem::perms::all);
            if (!sh(asPostgres() + bin("initdb") + " -D " + data() + " -A trust -U postgres >" +
                    log("initdb") + " 2>&1"))
                return false;
            return start() && sh(bin("psql") + " -h 127.0.0.1 -p " + std::to_string(port_) +
                                 " -U postgres -qc 'CREATE DATABASE outage' >/dev/null");
        }
        if (!sh("mariadb-install-db --user=$(id -un) --datadir=" + data() +
                " --auth-root-authentication-method=normal >" + log("install") + " 2>&1"))
            return false;
        return start() &&
               sh("mariadb --no-defaults --socket=" + (dir_ / "sock").string() +
                  " -uroot -e \"CREATE DATABASE outage CHARACTER SET utf8mb4; CREATE USER "
                  "'outage'@'127.0.0.1' IDENTIFIED BY 'outage'; GRANT ALL ON *.* TO "
                  "'outage'@'127.0.0.1';\"");
    }

    bool start() {
        const std::string port = std::to_string(port_);
        if (product_ == db::Product::postgres)
            return sh(asPostgres() + bin("pg_ctl") + " -D " + data() + " -l " + log("server") +
                      " -w -o \"-p " + port + " -k " + dir_.string() +
                      " -h 127.0.0.1 -c fsync=off\" start >/dev/null");
        // Its own temporary-file folder: a starting MariaDB deletes the "#sql"
        // files in its folder, which in /tmp would be the shared server's.
        std::error_code ignored;
        std::filesystem::create_directories(dir_ / "tmp", ignored);
        if (!sh("(mariadbd --no-defaults --user=$(id -un) --datadir=" + data() +
                " --socket=" + (dir_ / "sock").string() + " --port=" + port +
                " --bind-address=127.0.0.1 --pid-file=" + (dir_ / "pid").string() +
                " --tmpdir=" + (dir_ / "tmp").string() + " >>" + log("server") + " 2>&1 &)"))
            return false;
        for (int i = 0; i < 300; ++i) {
            if (sh("mariadb-admin --no-defaults --socket=" + (dir_ / "sock").string() +
                   " -uroot ping >/dev/null 2>&1"))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    // Stops the server at once, as a crash or a restart by an operator would;
    // clients lose their connections.
    void stop() {
        if (product_ == db::Product::postgres) {
            (void)sh(asPostgres() + bin("pg_ctl") + " -D " + data() +
                     " -m immediate -w stop >/dev/null 2>&1");
            return;
        }
        const std::string pid = (dir_ / "pid").string();
        (void)sh("[ -f " + pid + " ] && p=$(cat " + pid +
                 ") && kill -9 $p && while kill -0 $p 2>/dev/null; do sleep 0.05; done; rm -f " +
                 pid);
    }

    // The connection string, in the form deployments write.
    std::string connectionString() const {
        const std::string port = std::to_string(port_);
        if (product_ == db::Product::postgres)
            return "host=127.0.0.1 port=" + port +
                   " user=postgres dbname=outage sslmode=disable connect_timeout=2";
        return "outage:outage@tcp(127.0.0.1:" + port + ")/outage?charset=utf8mb4&timeout=2s";
    }

  private:
    static int freePort() {
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
        ::close(s);
        return ntohs(address.sin_port);
    }
    static bool sh(const std::string& command) { return std::system(command.c_str()) == 0; }
    static std::string asPostgres() { return ::getuid() == 0 ? "runuser -u postgres -- " : ""; }
    static std::string bin(const std::string& tool) {
        return std::string(std::getenv("CONVOKE_TEST_POSTGRES_BIN")) + "/" + tool;
    }
    std::string data() const { return (dir_ / "data").string(); }
    std::string log(const std::string& name) const { return (dir_ / (name + ".log")).string(); }

    db::Product product_;
    std::filesystem::path dir_;
    int port_ = 0;
};

}  // namespace livedb
