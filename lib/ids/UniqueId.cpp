/*
 * Fills 12 bytes and writes them as 20 characters. NewId takes them from the clock and from one
 * process-wide Generator, made on first use, which holds the machine bytes, the process id and the
 * counter; NewSecretId takes them all from OpenSSL's random source. Both finish in EncodeId.
 * Threads may share the Generator because the language guards its construction and only the atomic
 * counter changes afterwards.
 */
#include "lib/ids/UniqueId.hpp"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <fstream>
#include <stdexcept>

#include <openssl/rand.h>
#include <openssl/sha.h>
#include <unistd.h>

namespace ids {

namespace {

// The characters rise in ASCII order, so encoded ids compare as text just as their bytes do.
constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuv";

void randomBytes(uint8_t* out, size_t size) {
    if (RAND_bytes(out, static_cast<int>(size)) != 1)
        throw std::runtime_error("random source failed");
}

// Takes the first three bytes of a SHA-256 over the machine id, or over the host name if neither
// file has one. With no identity at all the bytes are random and so differ from one process to the
// next.
std::array<uint8_t, 3> machineBytes() {
    std::string identity;
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        std::ifstream in(path);
        if (in && std::getline(in, identity) && !identity.empty()) break;
        identity.clear();
    }
    if (identity.empty()) {
        // The last byte is kept out of the call and stays zero, since a truncated host name may
        // come back unterminated.
        char host[256] = {};
        if (::gethostname(host, sizeof host - 1) == 0) identity = host;
    }
    std::array<uint8_t, 3> out{};
    if (identity.empty()) {
        randomBytes(out.data(), out.size());
        return out;
    }
    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(identity.data()), identity.size(), digest);
    std::copy_n(digest, 3, out.begin());
    return out;
}

struct Generator {
    std::array<uint8_t, 3> machine = machineBytes();
    uint16_t pid = static_cast<uint16_t>(::getpid());
    std::atomic<uint32_t> counter;

    Generator() {
        uint8_t seed[3];
        randomBytes(seed, sizeof seed);
        counter = (uint32_t(seed[0]) << 16) | (uint32_t(seed[1]) << 8) | seed[2];
    }
};

Generator& generator() {
    static Generator g;
    return g;
}

}  // namespace

std::string EncodeId(const IdBytes& id) {
    // 96 bits in 5-bit groups, most significant first; the last group carries 1 bit padded with
    // zeros.
    std::string out(20, '0');
    uint32_t buffer = 0;
    int bits = 0;
    size_t pos = 0;
    for (uint8_t byte : id) {
        buffer = (buffer << 8) | byte;
        bits += 8;
        // After the first byte 5 bits go out and 3 stay; the 12 bytes give 19 full groups and 1
        // bit over. Bits already written remain higher up in buffer and are masked off by the 31.
        while (bits >= 5) {
            out[pos++] = kAlphabet[(buffer >> (bits - 5)) & 31];
            bits -= 5;
        }
    }
    if (bits > 0) out[pos++] = kAlphabet[(buffer << (5 - bits)) & 31];
    return out;
}

std::string NewId() {
    auto& g = generator();
    IdBytes id{};
    uint32_t now = static_cast<uint32_t>(std::time(nullptr));
    id[0] = now >> 24;
    id[1] = now >> 16;
    id[2] = now >> 8;
    id[3] = now;
    id[4] = g.machine[0];
    id[5] = g.machine[1];
    id[6] = g.machine[2];
    id[7] = g.pid >> 8;
    id[8] = g.pid;
    uint32_t count = g.counter.fetch_add(1, std::memory_order_relaxed) + 1;
    // Only the low 24 bits of the count are used, so this part wraps to zero after 16777216
    // values.
    id[9] = count >> 16;
    id[10] = count >> 8;
    id[11] = count;
    return EncodeId(id);
}

std::string NewSecretId() {
    IdBytes id{};
    randomBytes(id.data(), id.size());
    return EncodeId(id);
}

}  // namespace ids
