#pragma once
// Automatic certificates for the HTTPS listener. A certificate is looked up by
// the server name of each TLS handshake (SNI): from memory, else from the cache
// directory, else it is obtained from the ACME authority while that handshake
// waits (other handshakes for the same name wait for the same order; the
// client sees a slow first connection, not a failure). Names outside the
// allow-list (any name when the list is empty) get no certificate and their
// handshake fails. A timer renews certificates before they expire and swaps
// them in without a restart.
//
// Cache layout (directory mode 0700, files 0600): "acme_account+key" holds the
// account key PEM; one file per host name holds the certificate key PEM
// followed by the certificate chain PEM.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "lib/acme/Client.hpp"
#include "lib/acme/Crypto.hpp"
#include "lib/http/Handler.hpp"
#include "lib/http/Server.hpp"

namespace acme {

struct ManagerOptions {
    std::filesystem::path cacheDir = "certs";
    std::string directoryUrl;  // empty: Let's Encrypt
    std::string caFile;
    std::vector<std::string> hosts;  // allow-list; empty allows any name
    std::chrono::seconds renewBefore = std::chrono::hours(24 * 30);
    std::chrono::seconds renewCheckInterval = std::chrono::hours(12);
};

// Lower case without a trailing dot; empty when the text is not a plain DNS name.
std::string normalizeHost(std::string_view name);

class Manager final : public http::TlsProvider, public std::enable_shared_from_this<Manager> {
  public:
    Manager(boost::asio::io_context& context, ManagerOptions options);
    ~Manager() override;

    boost::asio::awaitable<std::expected<void, std::string>> prepare(
        SSL* ssl, std::string serverName) override;

    // The certificate for a host: memory, cache, or a new order.
    boost::asio::awaitable<std::expected<std::shared_ptr<const Bundle>, std::string>> certificate(
        std::string host);

    // Port-80 handler: HTTP-01 answers, 302 to https for GET and HEAD, 400 "Use HTTPS" otherwise.
    http::HandlerPtr challengeHandler();
    std::optional<std::string> keyAuthorization(const std::string& token) const;

    // Starts the renewal timer.
    void startRenewal();
    void stop();

    std::expected<void, std::string> allowed(const std::string& host) const;

  private:
    struct Pending;
    using Result = std::expected<std::shared_ptr<const Bundle>, std::string>;

    boost::asio::awaitable<Result> obtainShared(std::string host);
    Result obtainBlocking(const std::string& host);  // on the worker thread
    std::shared_ptr<const Bundle> cached(const std::string& host);
    std::expected<void, std::string> storeFile(const std::string& name, const std::string& text);
    void renewDue();
    void armRenewal();

    boost::asio::io_context& context_;
    ManagerOptions options_;
    boost::asio::thread_pool worker_{1};  // every ACME exchange runs here, one at a time
    std::unique_ptr<Client> client_;      // touched only on the worker
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<const Bundle>> certificates_;
    std::map<std::string, std::shared_ptr<Pending>> pending_;
    std::map<std::string, std::string> tokens_;
    boost::asio::steady_timer renewTimer_;
    bool stopped_ = false;
};

}  // namespace acme
