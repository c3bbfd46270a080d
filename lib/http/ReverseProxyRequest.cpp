/*
 * Derives the upstream's request from the client's. buildUpstreamRequest copies the header through
 * copyEndToEnd, which drops the fields that concern a single connection, then sets what the new
 * connection needs: Host, the forwarding chain, an upgrade if one was passed in, and the body's
 * framing. No body bytes are read here. connectionTokens serves both the copying and upgradeType,
 * so both read the Connection header by the same rules.
 */
#include "lib/http/ReverseProxyPhases.hpp"

#include <array>
#include <cctype>
#include <set>
#include <string_view>

namespace http {

namespace {

// Upgrade is missing here because copyEndToEnd tests for it separately.
const std::array<bhttp::field, 8> kHopByHop = {
    bhttp::field::connection,
    bhttp::field::proxy_connection,
    bhttp::field::keep_alive,
    bhttp::field::proxy_authenticate,
    bhttp::field::proxy_authorization,
    bhttp::field::te,
    bhttp::field::trailer,
    bhttp::field::transfer_encoding,
};

// Header names listed in a Connection header, lower case.
std::set<std::string> connectionTokens(const bhttp::fields& fields) {
    // Repeated Connection fields merge into one set: "close, X-Foo" and "x-foo," give {close,
    // x-foo}, the empty piece being skipped.
    std::set<std::string> tokens;
    for (auto range = fields.equal_range(bhttp::field::connection); range.first != range.second;
         ++range.first) {
        std::string_view value = range.first->value();
        while (!value.empty()) {
            auto comma = value.find(',');
            std::string_view token = value.substr(0, comma);
            value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
            while (!token.empty() && (token.front() == ' ' || token.front() == '\t'))
                token.remove_prefix(1);
            while (!token.empty() && (token.back() == ' ' || token.back() == '\t'))
                token.remove_suffix(1);
            if (token.empty()) continue;
            std::string lower(token);
            for (auto& c : lower)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            tokens.insert(lower);
        }
    }
    return tokens;
}

std::string clientAddress(const asio::ip::tcp::endpoint& remote) {
    auto address = remote.address();
    // A dual-stack socket reports an IPv4 client as a mapped IPv6 address; unwrapping it gives the
    // upstream the plain IPv4 form.
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    return address.to_string();
}

}  // namespace

// Adds to what `to` already holds, and keeps repeated fields as separate ones because it inserts
// instead of setting.
void copyEndToEnd(const bhttp::fields& from, bhttp::fields& to) {
    auto listed = connectionTokens(from);
    for (const auto& field : from) {
        bool hop = field.name() == bhttp::field::upgrade;
        for (auto name : kHopByHop) hop = hop || field.name() == name;
        if (!hop && !listed.empty()) {
            std::string lower(field.name_string());
            for (auto& c : lower)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // The tokens are lower case, so the name has to be lowered too or "X-Foo" would slip
            // past a listed "x-foo".
            hop = listed.contains(lower);
        }
        if (hop) continue;
        // A name outside Beast's enum is known only by its text, so it must be inserted by string.
        if (field.name() == bhttp::field::unknown)
            to.insert(field.name_string(), field.value());
        else
            to.insert(field.name(), field.value());
    }
}

std::string upgradeType(const bhttp::fields& fields) {
    // An Upgrade field counts only when Connection lists it too; otherwise the result is empty,
    // meaning no upgrade.
    if (!connectionTokens(fields).contains("upgrade")) return {};
    auto it = fields.find(bhttp::field::upgrade);
    return it == fields.end() ? std::string() : std::string(it->value());
}

UpstreamRequest buildUpstreamRequest(const Exchange& exchange, const std::string& target,
                                     const std::string& host, const std::string& upgrade) {
    const RequestHeader& incoming = exchange.request();
    UpstreamRequest request;
    request.method(incoming.method());
    if (incoming.method() == bhttp::verb::unknown) request.method_string(incoming.method_string());
    request.target(target);
    request.version(11);
    copyEndToEnd(incoming, request.base());
    request.erase(bhttp::field::expect);  // answered on this side when the body is read
    if (request.find(bhttp::field::host) == request.end()) request.set(bhttp::field::host, host);
    std::string forwardedFor = clientAddress(exchange.remote());
    // Prior hops stay in front: fields "a, b" and "c" from client d become the single field "a, b,
    // c, d".
    if (auto prior = request.find("X-Forwarded-For"); prior != request.end()) {
        std::string joined;
        for (auto range = request.equal_range("X-Forwarded-For"); range.first != range.second;
             ++range.first) {
            if (!joined.empty()) joined += ", ";
            joined += std::string(range.first->value());
        }
        forwardedFor = joined + ", " + forwardedFor;
    }
    request.set("X-Forwarded-For", forwardedFor);
    // Has to follow copyEndToEnd, which removed both fields.
    if (!upgrade.empty()) {
        request.set(bhttp::field::connection, "Upgrade");
        request.set(bhttp::field::upgrade, upgrade);
    }
    const bool hasBody = exchange.hasBody();
    // The client's Transfer-Encoding was not copied, so a body without a declared length is
    // chunked anew for this connection.
    if (hasBody) {
        if (auto length = incoming.find(bhttp::field::content_length); length != incoming.end())
            request.set(bhttp::field::content_length, length->value());
        else
            request.chunked(true);
    }
    // With no data but `more` true, the serializer stops with need_buffer after the header, and
    // sendRequestBody then supplies the chunks. With `more` false the message ends there.
    request.body().data = nullptr;
    request.body().more = hasBody;
    return request;
}

}  // namespace http
