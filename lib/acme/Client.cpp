/*
 * Obtains a certificate from an ACME server by blocking calls in a fixed order: directory,
 * account, order, authorizations, finalization, download. Every request goes through http, which
 * keeps the latest Replay-Nonce; post takes that nonce through freshNonce, signs the payload and
 * sends it. The directory and the account URL are kept in the object, so a later obtain reuses
 * them. One curl handle and one nonce serve all calls with no locking, so an object must be used
 * by one thread at a time.
 */
#include "lib/acme/Client.hpp"

#include <thread>

#include <curl/curl.h>

namespace acme {

namespace {

std::string lower(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Curl may deliver a body in several pieces, so each is appended. Returning any other count would
// make curl abort the transfer.
std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// Curl calls this once for each header line, line ending included. "Replay-Nonce: abc" is stored
// as "replay-nonce" with the value "abc"; a line without a colon, such as the blank last one, adds
// nothing. A repeated name keeps its last value.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* headers = static_cast<std::map<std::string, std::string>*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/"))
        headers->clear();  // a new response (after 100 Continue and the like)
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        while (!value.empty() &&
               (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
            value.remove_suffix(1);
        (*headers)[lower(std::string(line.substr(0, colon)))] = std::string(value);
    }
    return size * count;
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Takes the server's wait only when it is 0 to 60 seconds: "5" gives 5 s, while "120", a negative
// number or an HTTP date, on which std::stol throws, gives the fallback.
std::chrono::milliseconds retryAfter(const Client::Response& response,
                                     std::chrono::milliseconds fallback) {
    auto it = response.headers.find("retry-after");
    if (it == response.headers.end()) return fallback;
    try {
        long seconds = std::stol(it->second);
        if (seconds >= 0 && seconds <= 60) return std::chrono::seconds(seconds);
    } catch (...) {
    }
    return fallback;
}

}  // namespace

std::string problemText(const Client::Response& response) {
    // With exceptions off, a body that is not JSON becomes a discarded value, so is_object is
    // false and just the status is reported, for example "status 502".
    auto problem = nlohmann::json::parse(response.body, nullptr, false);
    std::string text = "status " + std::to_string(response.status);
    if (problem.is_object()) {
        if (problem.contains("type")) text += " " + problem.value("type", "");
        if (problem.contains("detail")) text += ": " + problem.value("detail", "");
    }
    return text;
}

Client::Client(ClientOptions options, Key accountKey)
    : options_(std::move(options)), accountKey_(std::move(accountKey)) {
    if (options_.directoryUrl.empty()) options_.directoryUrl = std::string(kLetsEncryptDirectory);
    curl_ = curl_easy_init();
}

Client::~Client() {
    if (curl_) curl_easy_cleanup(static_cast<CURL*>(curl_));
}

// Sends one request and returns a Response whatever the HTTP status. The error result covers a
// missing curl handle and transport failures only, so callers must check the status themselves.
std::expected<Client::Response, std::string> Client::http(const std::string& method,
                                                          const std::string& url,
                                                          const std::string& body,
                                                          const std::string& accept) {
    CURL* curl = static_cast<CURL*>(curl_);
    if (curl == nullptr) return std::unexpected(std::string("curl unavailable"));
    // Clears the options of the previous request, such as NOBODY from a HEAD and the pointers to
    // its Response, but keeps open connections for reuse.
    curl_easy_reset(curl);
    Response response;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 90L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "convoke-acme/1");
    if (!options_.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options_.caFile.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response.headers);
    struct curl_slist* headers = nullptr;
    if (method == "HEAD") {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (method == "POST") {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        // Curl does not copy this data, so body must stay alive until curl_easy_perform returns.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        headers = curl_slist_append(headers, "Content-Type: application/jose+json");
    }
    if (!accept.empty()) headers = curl_slist_append(headers, ("Accept: " + accept).c_str());
    // A name with nothing after the colon removes the header, so curl does not wait for 100
    // Continue before sending a larger body.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    CURLcode code = curl_easy_perform(curl);
    curl_slist_free_all(headers);
    if (code != CURLE_OK)
        return std::unexpected(method + " " + url + ": " + curl_easy_strerror(code));
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    // Taken from error answers too: a badNonce refusal can thus supply the nonce for its own
    // retry, and a HEAD is needed only when none is held.
    if (auto nonce = response.headers.find("replay-nonce"); nonce != response.headers.end())
        nonce_ = nonce->second;
    return response;
}

std::expected<void, std::string> Client::loadDirectory() {
    // A null directory_ means not loaded yet. The endpoints are read from it, so this must have
    // succeeded before newNonce, newAccount or newOrder is used.
    if (!directory_.is_null()) return {};
    auto response = http("GET", options_.directoryUrl, "");
    if (!response) return std::unexpected(response.error());
    if (response->status != 200) return std::unexpected("directory: " + problemText(*response));
    auto directory = nlohmann::json::parse(response->body, nullptr, false);
    if (!directory.is_object() || !directory.contains("newNonce") ||
        !directory.contains("newAccount") || !directory.contains("newOrder"))
        return std::unexpected(std::string("directory: not an ACME directory"));
    directory_ = std::move(directory);
    auto thumbprint = jwkThumbprint(accountKey_.get());
    if (!thumbprint) return std::unexpected(thumbprint.error());
    thumbprint_ = *thumbprint;
    return {};
}

// Hands out each nonce once: std::exchange empties nonce_ as it returns it, because a server
// refuses a nonce it has already seen. With none held, http stores the one from the HEAD answer as
// a side effect.
std::expected<std::string, std::string> Client::freshNonce() {
    if (!nonce_.empty()) return std::exchange(nonce_, std::string());
    auto response = http("HEAD", directory_.value("newNonce", ""), "");
    if (!response) return std::unexpected(response.error());
    if (nonce_.empty()) return std::unexpected(std::string("newNonce: no Replay-Nonce header"));
    return std::exchange(nonce_, std::string());
}

std::expected<Client::Response, std::string> Client::post(const std::string& url,
                                                          const std::string& payload, bool useJwk,
                                                          const std::string& accept) {
    // The nonce is part of what is signed, so each attempt builds and signs the header anew. Only
    // a 400 of type badNonce is repeated: attempts 0 to 4 may go round again, and the sixth answer
    // is returned as it is.
    for (int attempt = 0;; ++attempt) {
        auto nonce = freshNonce();
        if (!nonce) return std::unexpected(nonce.error());
        nlohmann::json header{{"alg", "ES256"}, {"nonce", *nonce}, {"url", url}};
        // The full public key is for newAccount, when there is no account URL yet to identify the
        // signer. Otherwise kid names the account, so registerAccount must have filled accountUrl_
        // first.
        if (useJwk) {
            auto jwk = publicJwk(accountKey_.get());
            if (!jwk) return std::unexpected(jwk.error());
            header["jwk"] = *jwk;
        } else {
            header["kid"] = accountUrl_;
        }
        auto jws = signJws(accountKey_.get(), header, payload);
        if (!jws) return std::unexpected(jws.error());
        auto response = http("POST", url, *jws, accept);
        if (!response) return response;
        if (response->status == 400 && attempt < 5) {
            auto problem = nlohmann::json::parse(response->body, nullptr, false);
            if (problem.is_object() &&
                problem.value("type", "") == "urn:ietf:params:acme:error:badNonce")
                continue;
        }
        return response;
    }
}

std::expected<void, std::string> Client::registerAccount() {
    if (auto loaded = loadDirectory(); !loaded) return loaded;
    if (!accountUrl_.empty()) return {};
    auto response =
        post(directory_.value("newAccount", ""), R"({"termsOfServiceAgreed":true})", true);
    if (!response) return std::unexpected(response.error());
    // The server answers 201 for a new account and 200 when this key already had one; both give
    // its URL in Location.
    if (response->status != 200 && response->status != 201)
        return std::unexpected("new account: " + problemText(*response));
    auto location = response->headers.find("location");
    if (location == response->headers.end())
        return std::unexpected(std::string("new account: no Location"));
    accountUrl_ = location->second;
    return {};
}

// Reads url by POST-as-GET until its status is in done, which returns the object, or in failed,
// which returns the server's reasons. Another status, such as "pending" or "processing", waits and
// tries again. The default options allow 120 reads, 1 s apart unless Retry-After says otherwise;
// pollAttempts of 0 gives up without a request.
std::expected<nlohmann::json, std::string> Client::pollUntil(
    const std::string& url, const std::vector<std::string>& done,
    const std::vector<std::string>& failed) {
    for (int attempt = 0; attempt < options_.pollAttempts; ++attempt) {
        auto response = post(url, "");
        if (!response) return std::unexpected(response.error());
        if (response->status != 200) return std::unexpected(url + ": " + problemText(*response));
        auto object = nlohmann::json::parse(response->body, nullptr, false);
        if (!object.is_object()) return std::unexpected(url + ": not JSON");
        std::string status = object.value("status", "");
        if (contains(done, status)) return object;
        if (contains(failed, status)) {
            std::string why = url + ": status " + status;
            if (object.contains("error")) why += ": " + object["error"].dump();
            // An authorization reports why it failed inside its challenges, an order in its own
            // error member; both are gathered.
            for (const auto& challenge : object.value("challenges", nlohmann::json::array()))
                if (challenge.contains("error")) why += ": " + challenge["error"].dump();
            return std::unexpected(why);
        }
        std::this_thread::sleep_for(retryAfter(*response, options_.pollInterval));
    }
    return std::unexpected(url + ": gave up waiting");
}

std::expected<void, std::string> Client::authorize(const std::string& authorizationUrl,
                                                   const ChallengeResponder& responder) {
    auto response = post(authorizationUrl, "");
    if (!response) return std::unexpected(response.error());
    if (response->status != 200) return std::unexpected("authorization: " + problemText(*response));
    auto authorization = nlohmann::json::parse(response->body, nullptr, false);
    if (!authorization.is_object()) return std::unexpected(std::string("authorization: not JSON"));
    // The server may reuse an authorization this account completed before; then there is nothing
    // to publish.
    if (authorization.value("status", "") == "valid") return {};
    nlohmann::json http01;
    for (const auto& challenge : authorization.value("challenges", nlohmann::json::array()))
        if (challenge.value("type", "") == "http-01") http01 = challenge;
    if (!http01.is_object())
        return std::unexpected(std::string("authorization: no http-01 challenge offered"));
    std::string token = http01.value("token", "");
    // The token becomes part of a URL path on our side: accept base64url only.
    if (token.empty() || token.find_first_not_of(
                             "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") !=
                             std::string::npos)
        return std::unexpected(std::string("authorization: malformed challenge token"));
    // Must come before the POST that follows, since the server may fetch the token as soon as it
    // is told. For the token "abc" the text to serve is "abc." followed by the account key's
    // thumbprint.
    responder.publish(token, token + "." + thumbprint_);
    // An empty JSON object says the challenge is ready to be checked; an empty payload would only
    // read it.
    auto accepted = post(http01.value("url", ""), "{}");
    // Failures are held in result instead of returned at once, so that withdraw below runs for
    // them too.
    std::expected<void, std::string> result;
    if (!accepted) {
        result = std::unexpected(accepted.error());
    } else if (accepted->status != 200) {
        result = std::unexpected("challenge: " + problemText(*accepted));
    } else {
        auto final = pollUntil(authorizationUrl, {"valid"},
                               {"invalid", "deactivated", "expired", "revoked"});
        if (!final) result = std::unexpected(final.error());
    }
    responder.withdraw(token);
    return result;
}

std::expected<std::string, std::string> Client::obtain(const std::vector<std::string>& names,
                                                       const ChallengeResponder& responder) {
    if (auto registered = registerAccount(); !registered)
        return std::unexpected(registered.error());
    nlohmann::json identifiers = nlohmann::json::array();
    for (const auto& name : names) identifiers.push_back({{"type", "dns"}, {"value", name}});
    auto created =
        post(directory_.value("newOrder", ""), nlohmann::json{{"identifiers", identifiers}}.dump());
    if (!created) return std::unexpected(created.error());
    if (created->status != 201 && created->status != 200)
        return std::unexpected("new order: " + problemText(*created));
    auto order = nlohmann::json::parse(created->body, nullptr, false);
    auto location = created->headers.find("location");
    if (!order.is_object() || location == created->headers.end())
        return std::unexpected(std::string("new order: malformed answer"));
    // The order's own URL comes in the Location header, and both polls below need it.
    const std::string orderUrl = location->second;

    for (const auto& authorizationUrl : order.value("authorizations", nlohmann::json::array())) {
        if (!authorizationUrl.is_string()) continue;
        if (auto done = authorize(authorizationUrl.get<std::string>(), responder); !done)
            return std::unexpected(done.error());
    }
    // The order can lag behind its authorizations, so it is polled. The object returned also
    // carries the finalize link.
    auto ready = pollUntil(orderUrl, {"ready", "valid"}, {"invalid"});
    if (!ready) return std::unexpected(ready.error());

    auto key = generateKey();
    if (!key) return std::unexpected(key.error());
    auto csr = makeCsr(key->get(), names);
    if (!csr) return std::unexpected(csr.error());
    if (ready->value("status", "") == "ready") {
        auto finalized =
            post(ready->value("finalize", ""), nlohmann::json{{"csr", base64url(*csr)}}.dump());
        if (!finalized) return std::unexpected(finalized.error());
        if (finalized->status != 200)
            return std::unexpected("finalize: " + problemText(*finalized));
    }
    // After finalize the server may report "processing" while it issues, so the certificate link
    // is read only once the status is valid.
    auto valid = pollUntil(orderUrl, {"valid"}, {"invalid"});
    if (!valid) return std::unexpected(valid.error());
    std::string certificateUrl = valid->value("certificate", "");
    if (certificateUrl.empty()) return std::unexpected(std::string("order: no certificate link"));
    // The Accept type asks for the leaf and its chain as PEM, so the body is used as text and not
    // parsed as JSON.
    auto certificate = post(certificateUrl, "", false, "application/pem-certificate-chain");
    if (!certificate) return std::unexpected(certificate.error());
    if (certificate->status != 200)
        return std::unexpected("certificate: " + problemText(*certificate));
    auto keyPem = keyToPem(key->get());
    if (!keyPem) return std::unexpected(keyPem.error());
    // Key first, then the chain, a layout that parseBundle can read back.
    return *keyPem + certificate->body;
}

}  // namespace acme
