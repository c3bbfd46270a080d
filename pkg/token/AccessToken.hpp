#pragma once
// Media access tokens: a JWT signed with HMAC SHA-256 under the key pair the
// media server knows (SfuServer.Apikey, SfuServer.Secret).
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace token {

// What the holder may do in the media server. False flags, empty strings,
// absent optional flags and an empty list are left out of the token.
struct VideoGrant {
    bool RoomCreate = false;
    bool RoomList = false;
    bool RoomRecord = false;
    bool RoomAdmin = false;
    bool RoomJoin = false;
    std::string Room;
    std::optional<bool> CanPublish;
    std::optional<bool> CanSubscribe;
    std::optional<bool> CanPublishData;
    std::vector<std::string> CanPublishSources;
    std::optional<bool> CanUpdateOwnMetadata;
    bool IngressAdmin = false;
    bool Hidden = false;
    bool Recorder = false;
};

// The private claims. Identity becomes "sub"; the others keep their JSON names
// and are left out when empty.
struct ClaimGrants {
    std::string Identity;
    std::string Name;
    std::optional<VideoGrant> Video;
    std::string Sha256;
    std::string Metadata;
};

class AccessToken {
  public:
    AccessToken(std::string apiKey, std::string secret);

    AccessToken& SetIdentity(std::string identity);
    AccessToken& SetName(std::string name);
    AccessToken& AddGrant(VideoGrant grant);
    // Zero or negative: 24 hours.
    AccessToken& SetValidFor(std::chrono::seconds validFor);

    const ClaimGrants& Grant() const { return grant_; }

    // The compact serialization; empty (and no error) when the key name or
    // the secret is empty. Tokens issued within the same second for the same
    // grant are identical.
    std::expected<std::string, std::string> ToJWT() const;
    // The same with an explicit issue time (Unix seconds).
    std::expected<std::string, std::string> ToJWT(int64_t issuedAt) const;

  private:
    std::string apiKey_;
    std::string secret_;
    ClaimGrants grant_;
    std::chrono::seconds validFor_{0};
};

// A token that lets `identity` join the media room `room`, showing `name`
// cut to its first 7 code points.
std::expected<std::string, std::string> GetJoinToken(std::string_view room,
                                                     std::string_view identity,
                                                     std::string_view name);

// The first `count` code points of text. A byte that is not part of valid
// UTF-8 counts as one code point and is kept as it is; a multi-byte sequence
// is never split.
std::string CutCodePoints(std::string_view text, size_t count);

}  // namespace token
