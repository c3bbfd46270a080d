/*
 * Builds the claims for a recording request and signs them. SignRecord takes the key and time as
 * arguments and only returns its errors; CreateUserToken supplies the configured key and the
 * current clock, and prints a failure before passing it on.
 */
#include "pkg/record/Token.hpp"

#include <ctime>

#include "pkg/Config/Config.hpp"
#include "pkg/record/Print.hpp"
#include "pkg/token/Sign.hpp"

namespace record {

namespace {
constexpr int64_t kValidSeconds = 120;
}  // namespace

std::expected<std::string, std::string> SignRecord(const Json& record, std::string_view key,
                                                   int64_t now) {
    Json claims = Json::object();
    claims["iss"] = "issuer";
    claims["sub"] = "subject";
    claims["aud"] = Json::array({"leela", "fry"});
    claims["nbf"] = now;
    claims["exp"] = now + kValidSeconds;
    // Merged after the standard claims, so a record key with the same name as one would replace
    // it; the start and stop requests have no such key.
    for (const auto& [name, value] : record.items()) claims[name] = value;

    std::string text;
    try {
        text = claims.dump();
    } catch (const Json::exception& e) {
        // A field that is not UTF-8 has no JSON form.
        return std::unexpected(std::string("signing JWT: ") + e.what());
    }
    auto jwt = token::SignHS256(key, text);
    if (!jwt)
        return std::unexpected((jwt.error().setUp ? "making signer: " : "signing JWT: ") +
                               jwt.error().message);
    return std::move(*jwt);
}

std::expected<std::string, std::string> CreateUserToken(const Json& record) {
    auto jwt = SignRecord(record, Config::Get().Recorder.TokenKey,
                          static_cast<int64_t>(std::time(nullptr)));
    if (!jwt) PrintLine(jwt.error());
    return jwt;
}

}  // namespace record
