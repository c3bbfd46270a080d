/*
 * Turns the claims of a token into a typed start or stop order, or into a refusal carrying an HTTP
 * status. Both entry points compare the secret first, so a caller without it gets 401 and learns
 * nothing about the other claims. After that each claim is checked in turn and the first bad one
 * ends the work with 400. The text checks for stream targets and file names stand on their own and
 * return plain messages, which startOrderOf wraps into refusals.
 */
#include "recorder/Orders.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include <openssl/crypto.h>
#include <openssl/sha.h>

namespace recorder {

namespace {

// A missing claim and one of another type both come back as empty text, which the checks of the
// callers then refuse.
std::string textClaim(const nlohmann::json& claims, const char* name) {
    const auto it = claims.find(name);
    return it != claims.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::expected<int32_t, Refusal> meetIdOf(const nlohmann::json& claims) {
    const auto it = claims.find("MeetID");
    if (it == claims.end() || !it->is_number_integer())
        return std::unexpected(Refusal{400, "MeetID is not a whole number"});
    // Read as 64 bits so that the range test sees the value before it is narrowed: 2147483648 is
    // refused here instead of wrapping to a negative id. An unsigned number too large for int64_t
    // turns negative and fails the same test.
    const int64_t id = it->get<int64_t>();
    if (id <= 0 || id > INT32_MAX) return std::unexpected(Refusal{400, "MeetID is out of range"});
    return static_cast<int32_t>(id);
}

std::expected<void, Refusal> secretOf(const nlohmann::json& claims, std::string_view secret) {
    if (!secretMatches(textClaim(claims, "Secret"), secret))
        return std::unexpected(Refusal{401, "wrong secret"});
    return {};
}

std::expected<Kind, Refusal> kindOf(const std::string& type) {
    if (type == "record") return Kind::record;
    if (type == "stream") return Kind::stream;
    if (type == "both") return Kind::both;
    return std::unexpected(Refusal{400, "Type is not record, stream or both"});
}

bool plainKey(std::string_view key) {
    return !key.empty() && key.size() <= 64 && std::all_of(key.begin(), key.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
    });
}

}  // namespace

std::string_view kindName(Kind kind) {
    switch (kind) {
        case Kind::record:
            return "record";
        case Kind::stream:
            return "stream";
        case Kind::both:
            return "both";
    }
    return "record";
}

bool secretMatches(std::string_view given, std::string_view expected) {
    // Digests have one length, so the comparison leaks neither length nor prefix.
    std::array<unsigned char, SHA256_DIGEST_LENGTH> a{}, b{};
    SHA256(reinterpret_cast<const unsigned char*>(given.data()), given.size(), a.data());
    SHA256(reinterpret_cast<const unsigned char*>(expected.data()), expected.size(), b.data());
    // An empty expected secret matches nothing. Without that test a service with no secret set
    // would accept a token that has no Secret claim, since textClaim gives empty text for it.
    return !expected.empty() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::expected<void, std::string> checkStreamUrl(std::string_view url) {
    std::string lower(url.substr(0, 8));
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    size_t hostStart = 0;
    if (lower.starts_with("rtmp://"))
        hostStart = 7;
    else if (lower.starts_with("rtmps://"))
        hostStart = 8;
    else
        return std::unexpected("RtmpUrl is not an rtmp:// or rtmps:// address");
    if (url.size() > 2048) return std::unexpected("RtmpUrl is too long");
    // Spaces, control characters, quotes, backslashes, brackets and the bar are refused anywhere
    // in the address, not only in its host.
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7f || c == '|' || c == '[' || c == ']' || c == '\\' || c == '"' ||
            c == '\'')
            return std::unexpected("RtmpUrl holds a character it may not");
    const std::string_view rest = url.substr(hostStart);
    const size_t hostEnd = rest.find_first_of("/:?");
    if (rest.empty() || hostEnd == 0) return std::unexpected("RtmpUrl names no host");
    return {};
}

std::expected<void, std::string> checkFileName(std::string_view name) {
    // The name needs at least one character before .mp4. Recording::partPath relies on this when
    // it cuts the last four characters off.
    if (name.size() <= 4 || !name.ends_with(".mp4") || name.size() > 200)
        return std::unexpected("FileName is not a name ending in .mp4");
    if (name.starts_with('.')) return std::unexpected("FileName starts with a dot");
    // A slash is not among the accepted characters, so the name cannot lead into another folder.
    for (unsigned char c : name)
        if (!(std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == '+'))
            return std::unexpected("FileName holds a character it may not");
    return {};
}

std::expected<StartOrder, Refusal> startOrderOf(const nlohmann::json& claims,
                                                std::string_view secret) {
    if (auto ok = secretOf(claims, secret); !ok) return std::unexpected(ok.error());
    StartOrder order;
    auto meetId = meetIdOf(claims);
    if (!meetId) return std::unexpected(meetId.error());
    order.meetId = *meetId;
    auto kind = kindOf(textClaim(claims, "Type"));
    if (!kind) return std::unexpected(kind.error());
    order.kind = *kind;
    order.seatKey = textClaim(claims, "UserPID");
    if (!plainKey(order.seatKey))
        return std::unexpected(Refusal{400, "UserPID is not a seat's join key"});
    // Kind::both passes through this check and the file name check below. A claim the kind does
    // not use is not read, and its field stays empty.
    if (streams(order.kind)) {
        order.rtmpUrl = textClaim(claims, "RtmpUrl");
        if (auto ok = checkStreamUrl(order.rtmpUrl); !ok)
            return std::unexpected(Refusal{400, ok.error()});
    }
    if (writesFile(order.kind)) {
        order.fileName = textClaim(claims, "FileName");
        if (auto ok = checkFileName(order.fileName); !ok)
            return std::unexpected(Refusal{400, ok.error()});
    }
    return order;
}

std::expected<StopOrder, Refusal> stopOrderOf(const nlohmann::json& claims,
                                              std::string_view secret) {
    if (auto ok = secretOf(claims, secret); !ok) return std::unexpected(ok.error());
    auto meetId = meetIdOf(claims);
    if (!meetId) return std::unexpected(meetId.error());
    return StopOrder{*meetId};
}

}  // namespace recorder
