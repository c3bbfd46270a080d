/*
 * Joins the payloads of TLS records into the first handshake message and walks its fields up to
 * the server name. parseClientHello keeps nothing between calls: it starts at the first byte each
 * time, so it needs everything received so far, and a status of incomplete asks for another call
 * with more. Reader does the bounds checks, so a length field that reaches past its enclosing
 * block ends in invalid.
 */
#include "lib/http/ClientHello.hpp"

#include <cctype>
#include <vector>

namespace http {

namespace {

constexpr std::size_t kMaxHello = 64 * 1024;

// Cursor over a byte span. pos_ never passes the end, so the subtraction in the bounds checks
// cannot wrap, and a call that returns false leaves the position unchanged.
class Reader {
  public:
    explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}
    bool skip(std::size_t n) {
        if (data_.size() - pos_ < n) return false;
        pos_ += n;
        return true;
    }
    bool read(std::size_t width, std::size_t& value) {
        if (data_.size() - pos_ < width) return false;
        value = 0;
        // Big-endian: the bytes 01 02 read with width 2 give 258.
        for (std::size_t i = 0; i < width; ++i) value = value << 8 | data_[pos_++];
        return true;
    }
    bool sub(std::size_t n, Reader& out) {
        if (data_.size() - pos_ < n) return false;
        out = Reader(data_.subspan(pos_, n));
        pos_ += n;
        return true;
    }
    bool empty() const { return pos_ == data_.size(); }
    std::span<const std::uint8_t> rest() const { return data_.subspan(pos_); }

  private:
    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
};

}  // namespace

ClientHelloInfo parseClientHello(std::span<const std::uint8_t> bytes) {
    using Status = ClientHelloInfo::Status;
    ClientHelloInfo info;
    // Gather the handshake bytes from as many records as needed.
    std::vector<std::uint8_t> handshake;
    std::size_t pos = 0;
    std::size_t needed = 0;  // total handshake message length once known
    for (;;) {
        // A record header takes 5 bytes: type, two version bytes and a two-byte length.
        if (bytes.size() - pos < 5) {
            if (bytes.size() > kMaxHello) info.status = Status::invalid;
            return info;
        }
        if (bytes[pos] != 0x16 || bytes[pos + 1] != 0x03) {
            info.status = Status::invalid;
            return info;
        }
        std::size_t length = std::size_t(bytes[pos + 3]) << 8 | bytes[pos + 4];
        // An encrypted TLS 1.2 record may carry at most 16384 + 2048 bytes.
        if (length == 0 || length > 16384 + 2048) {
            info.status = Status::invalid;
            return info;
        }
        if (bytes.size() - pos - 5 < length) return info;  // record not complete yet
        handshake.insert(handshake.end(), bytes.begin() + pos + 5,
                         bytes.begin() + pos + 5 + length);
        pos += 5 + length;
        // The message header may itself be split over records, so this is tried after each one
        // until 4 bytes are there. It holds a type, 1 for ClientHello, and a 24-bit length that
        // leaves out the header: 01 00 02 00 gives needed = 4 + 512 = 516.
        if (needed == 0 && handshake.size() >= 4) {
            if (handshake[0] != 0x01) {
                info.status = Status::invalid;
                return info;
            }
            needed = 4 + (std::size_t(handshake[1]) << 16 | std::size_t(handshake[2]) << 8 |
                          handshake[3]);
            if (needed > kMaxHello) {
                info.status = Status::invalid;
                return info;
            }
        }
        if (needed != 0 && handshake.size() >= needed) break;
    }

    Reader hello(std::span<const std::uint8_t>(handshake).subspan(4, needed - 4));
    std::size_t n = 0;
    bool ok = hello.skip(2 + 32)                     // version, random
              && hello.read(1, n) && hello.skip(n)   // session id
              && hello.read(2, n) && hello.skip(n)   // cipher suites
              && hello.read(1, n) && hello.skip(n);  // compression methods
    if (!ok) {
        info.status = Status::invalid;
        return info;
    }
    // Set before the extensions are read, so a hello without a server name still counts as
    // complete; a malformed extension below overwrites it.
    info.status = Status::complete;
    if (hello.empty()) return info;  // no extensions
    Reader extensions(std::span<const std::uint8_t>{});
    if (!hello.read(2, n) || !hello.sub(n, extensions)) {
        info.status = Status::invalid;
        return info;
    }
    while (!extensions.empty()) {
        std::size_t type = 0, length = 0;
        Reader body(std::span<const std::uint8_t>{});
        if (!extensions.read(2, type) || !extensions.read(2, length) ||
            !extensions.sub(length, body)) {
            info.status = Status::invalid;
            return info;
        }
        // Skipping is enough here, because sub has already moved extensions past this body.
        if (type != 0) continue;  // server_name
        Reader list(std::span<const std::uint8_t>{});
        if (!body.read(2, n) || !body.sub(n, list)) {
            info.status = Status::invalid;
            return info;
        }
        while (!list.empty()) {
            std::size_t nameType = 0;
            Reader name(std::span<const std::uint8_t>{});
            if (!list.read(1, nameType) || !list.read(2, n) || !list.sub(n, name)) {
                info.status = Status::invalid;
                return info;
            }
            // Type 0 is a host name; the first one found is the answer.
            if (nameType != 0) continue;
            for (auto c : name.rest()) info.serverName += static_cast<char>(std::tolower(c));
            return info;
        }
    }
    return info;
}

}  // namespace http
