#pragma once
// A blocking ACME (RFC 8555) client: directory, nonces, account, order,
// HTTP-01 authorization, finalization and download. It runs on a worker
// thread, never on an I/O thread. Requests go through libcurl with time limits;
// a badNonce answer is retried with a fresh nonce.
#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/acme/Crypto.hpp"

namespace acme {

inline constexpr std::string_view kLetsEncryptDirectory =
    "https://acme-v02.api.letsencrypt.org/directory";

struct ClientOptions {
    std::string directoryUrl;  // empty: Let's Encrypt's production directory
    std::string caFile;        // extra CA bundle trusted for the ACME server
    std::chrono::milliseconds pollInterval{1000};
    int pollAttempts = 120;
};

// Publishes and withdraws HTTP-01 key authorizations (served on port 80).
struct ChallengeResponder {
    std::function<void(const std::string& token, const std::string& keyAuthorization)> publish;
    std::function<void(const std::string& token)> withdraw;
};

class Client {
  public:
    Client(ClientOptions options, Key accountKey);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Registers (or finds) the account, agreeing to the terms of service.
    std::expected<void, std::string> registerAccount();

    // Orders, authorizes and downloads a certificate for `names` with a key of
    // its own. Returns the PEM bundle (key then chain).
    std::expected<std::string, std::string> obtain(const std::vector<std::string>& names,
                                                   const ChallengeResponder& responder);

    struct Response {
        long status = 0;
        std::map<std::string, std::string> headers;  // lower-case names
        std::string body;
    };

  private:
    std::expected<void, std::string> loadDirectory();
    std::expected<std::string, std::string> freshNonce();
    std::expected<Response, std::string> http(const std::string& method, const std::string& url,
                                              const std::string& body,
                                              const std::string& accept = {});
    // Signed POST; `payload` "" means POST-as-GET. Retries badNonce.
    std::expected<Response, std::string> post(const std::string& url, const std::string& payload,
                                              bool useJwk = false, const std::string& accept = {});
    std::expected<nlohmann::json, std::string> pollUntil(const std::string& url,
                                                         const std::vector<std::string>& done,
                                                         const std::vector<std::string>& failed);
    std::expected<void, std::string> authorize(const std::string& authorizationUrl,
                                               const ChallengeResponder& responder);

    ClientOptions options_;
    Key accountKey_;
    std::string thumbprint_;
    nlohmann::json directory_;
    std::string nonce_;
    std::string accountUrl_;
    void* curl_ = nullptr;
};

// The problem text of an ACME error answer.
std::string problemText(const Client::Response& response);

}  // namespace acme
