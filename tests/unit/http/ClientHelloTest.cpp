/*
 * Checks the parser that finds the server name in the first bytes of a TLS connection. The hellos
 * come from OpenSSL itself, caught in memory without a socket, and reach the parser whole, cut
 * short or re-framed. The parser answers with a status and a name, and the status tells input that
 * is merely short from input of the wrong kind.
 */
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include "lib/http/ClientHello.hpp"

namespace {

// The first flight of a real OpenSSL client, with or without a server name.
std::vector<uint8_t> clientHello(const char* serverName) {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(context);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    // Hands both BIOs to the SSL object, so SSL_free releases them too and the bytes must be
    // copied out before it runs.
    SSL_set_bio(ssl, in, out);
    if (serverName) SSL_set_tlsext_host_name(ssl, serverName);
    SSL_connect(ssl);  // wants to read: the hello is in `out`
    std::vector<uint8_t> bytes(BIO_ctrl_pending(out));
    BIO_read(out, bytes.data(), static_cast<int>(bytes.size()));
    SSL_free(ssl);
    SSL_CTX_free(context);
    return bytes;
}

using Status = http::ClientHelloInfo::Status;

TEST(ClientHello, FindsTheServerName) {
    // The mixed-case name must come back in lower case.
    auto hello = clientHello("Meet.Example.Test");
    auto info = http::parseClientHello(hello);
    EXPECT_EQ(info.status, Status::complete);
    EXPECT_EQ(info.serverName, "meet.example.test");
}

TEST(ClientHello, NoNameWithoutSni) {
    auto info = http::parseClientHello(clientHello(nullptr));
    EXPECT_EQ(info.status, Status::complete);
    EXPECT_EQ(info.serverName, "");
}

TEST(ClientHello, WaitsForMissingBytesAndRejectsOtherProtocols) {
    auto hello = clientHello("a.test");
    // The cuts leave nothing, part of the 5-byte record header, the header alone, half of the
    // hello, and all but its last byte.
    for (size_t cut : {size_t(0), size_t(3), size_t(5), hello.size() / 2, hello.size() - 1})
        EXPECT_EQ(http::parseClientHello(std::span(hello.data(), cut)).status, Status::incomplete)
            << cut;
    const std::string plainHttp = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    EXPECT_EQ(http::parseClientHello(
                  std::span(reinterpret_cast<const uint8_t*>(plainHttp.data()), plainHttp.size()))
                  .status,
              Status::invalid);
    // A handshake record that is not a ClientHello.
    std::vector<uint8_t> serverHello = {0x16, 0x03, 0x03, 0x00, 0x04, 0x02, 0x00, 0x00, 0x00};
    // The record is whole, as its length of 4 matches the bytes that follow, but its handshake
    // type is 2 where a ClientHello has 1, so the answer is invalid and not incomplete.
    EXPECT_EQ(http::parseClientHello(serverHello).status, Status::invalid);
}

TEST(ClientHello, HandshakeSplitOverTwoRecords) {
    auto hello = clientHello("split.test");
    // Re-frame the handshake bytes as two records.
    std::vector<uint8_t> body(hello.begin() + 5, hello.end());
    size_t half = body.size() / 2;
    std::vector<uint8_t> framed;
    // Puts a 5-byte header of type, version and big-endian length before the slice; a slice of 300
    // bytes gets the length bytes 1 and 44.
    auto record = [&](size_t from, size_t to) {
        size_t n = to - from;
        framed.insert(framed.end(), {0x16, 0x03, 0x01, uint8_t(n >> 8), uint8_t(n & 0xff)});
        framed.insert(framed.end(), body.begin() + from, body.begin() + to);
    };
    record(0, half);
    record(half, body.size());
    auto info = http::parseClientHello(framed);
    EXPECT_EQ(info.status, Status::complete);
    EXPECT_EQ(info.serverName, "split.test");
}

}  // namespace
