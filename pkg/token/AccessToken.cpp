/*
 * Builds signed media tokens. The setters collect claims in one grant and return the token itself
 * so that calls can be chained; ToJWT turns the grant into JSON and passes the text to SignHS256.
 * Issuing changes nothing in the token, so one object can be issued repeatedly. GetJoinToken walks
 * the whole path with the configured key pair.
 */
#include "pkg/token/AccessToken.hpp"

#include <ctime>

#include <nlohmann/json.hpp>

#include "lib/text/Utf8.hpp"
#include "pkg/Config/Config.hpp"
#include "pkg/token/Sign.hpp"

namespace token {

namespace {

constexpr std::chrono::seconds kDefaultValidFor{24 * 3600};
constexpr size_t kNameCodePoints = 7;

nlohmann::json videoJson(const VideoGrant& v) {
    nlohmann::json j = nlohmann::json::object();
    const auto flag = [&](const char* key, bool value) {
        if (value) j[key] = true;
    };
    // Unlike a flag, an optional that is set to false is written out. CanPublish = false gives
    // "canPublish": false, while an unset one leaves no key, so a reader can tell a refusal from
    // silence.
    const auto optional = [&](const char* key, const std::optional<bool>& value) {
        if (value) j[key] = *value;
    };
    flag("roomCreate", v.RoomCreate);
    flag("roomList", v.RoomList);
    flag("roomRecord", v.RoomRecord);
    flag("roomAdmin", v.RoomAdmin);
    flag("roomJoin", v.RoomJoin);
    if (!v.Room.empty()) j["room"] = v.Room;
    optional("canPublish", v.CanPublish);
    optional("canSubscribe", v.CanSubscribe);
    optional("canPublishData", v.CanPublishData);
    if (!v.CanPublishSources.empty()) j["canPublishSources"] = v.CanPublishSources;
    optional("canUpdateOwnMetadata", v.CanUpdateOwnMetadata);
    flag("ingressAdmin", v.IngressAdmin);
    flag("hidden", v.Hidden);
    flag("recorder", v.Recorder);
    return j;
}

}  // namespace

// Strict: a stray byte stays a character of its own and never joins its neighbours into one.
std::string CutCodePoints(std::string_view text, size_t count) {
    return std::string(text::cutStrict(text, count));
}

AccessToken::AccessToken(std::string apiKey, std::string secret)
    : apiKey_(std::move(apiKey)), secret_(std::move(secret)) {}

AccessToken& AccessToken::SetIdentity(std::string identity) {
    grant_.Identity = std::move(identity);
    return *this;
}

AccessToken& AccessToken::SetName(std::string name) {
    grant_.Name = std::move(name);
    return *this;
}

AccessToken& AccessToken::AddGrant(VideoGrant grant) {
    // Replaces the whole earlier video grant; permissions from two calls are not merged.
    grant_.Video = std::move(grant);
    return *this;
}

AccessToken& AccessToken::SetValidFor(std::chrono::seconds validFor) {
    validFor_ = validFor;
    return *this;
}

std::expected<std::string, std::string> AccessToken::ToJWT() const {
    return ToJWT(static_cast<int64_t>(std::time(nullptr)));
}

std::expected<std::string, std::string> AccessToken::ToJWT(int64_t issuedAt) const {
    // Checked before anything is built, so the signer gets no empty key from here. Callers must
    // look for an empty text as well as for an error.
    if (apiKey_.empty() || secret_.empty()) return std::string();

    // The token is valid from its issue time. Issued at 1000 with no lifetime set it expires at
    // 87400; with 60 seconds set, at 1060.
    const auto lifetime = validFor_.count() > 0 ? validFor_ : kDefaultValidFor;
    // This JSON type keeps its keys sorted, so the order of the assignments below does not affect
    // the dumped text.
    nlohmann::json payload = nlohmann::json::object();
    payload["iss"] = apiKey_;
    if (!grant_.Identity.empty()) payload["sub"] = grant_.Identity;
    payload["nbf"] = issuedAt;
    payload["exp"] = issuedAt + lifetime.count();
    if (!grant_.Name.empty()) payload["name"] = grant_.Name;
    if (grant_.Video) payload["video"] = videoJson(*grant_.Video);
    if (!grant_.Sha256.empty()) payload["sha256"] = grant_.Sha256;
    if (!grant_.Metadata.empty()) payload["metadata"] = grant_.Metadata;

    // Bytes that are not UTF-8 cannot travel in JSON; they become U+FFFD.
    const std::string claims =
        payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    auto jwt = SignHS256(secret_, claims);
    // Only the message is passed on; whether set-up or signing failed is not visible to callers of
    // ToJWT.
    if (!jwt) return std::unexpected(std::move(jwt.error().message));
    return std::move(*jwt);
}

std::expected<std::string, std::string> GetJoinToken(std::string_view room,
                                                     std::string_view identity,
                                                     std::string_view name) {
    const auto& settings = Config::Get().SfuServer;
    AccessToken token(settings.Apikey, settings.Secret);
    VideoGrant video;
    video.RoomJoin = true;
    video.Room = std::string(room);
    token.AddGrant(std::move(video)).SetIdentity(std::string(identity));
    // Cut before it becomes a claim: "Alexandra" is stored as "Alexand". No lifetime is set in
    // this function, so the token gets the default of 24 hours.
    token.SetName(CutCodePoints(name, kNameCodePoints));
    return token.ToJWT();
}

}  // namespace token
