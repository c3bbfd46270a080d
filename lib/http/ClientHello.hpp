#pragma once
// Reads the server name (SNI) out of a TLS ClientHello before the handshake
// starts, so that a certificate can be found (or obtained) asynchronously.
#include <cstdint>
#include <span>
#include <string>

namespace http {

struct ClientHelloInfo {
    enum class Status { incomplete, complete, invalid } status = Status::incomplete;
    std::string serverName;  // lower case; empty when the client sent none
};

// Parses the first handshake message from the raw bytes received so far.
ClientHelloInfo parseClientHello(std::span<const std::uint8_t> bytes);

}  // namespace http
