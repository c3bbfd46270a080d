/*
 * Makes and checks the stored form of account passwords. Hashing and checking both need libsodium
 * started first, and neither goes on without it. A check then looks at the prefix of the stored
 * value to choose between Argon2 verification and a comparison of plain texts.
 */
#include "pkg/sqldb/Password.hpp"

#include <sodium.h>

#include <array>
#include <mutex>

namespace sqldb {

namespace {

bool sodiumReady() {
    // The static runs sodium_init once, even when first calls coincide. It returns 1 when the
    // library was already started, so only a negative result is a failure.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Digests of both texts compared in constant time, so that neither the
// position of the first difference nor the stored length shows in the timing.
bool equalConstantTime(std::string_view a, std::string_view b) {
    // sodium_memcmp needs equal lengths; the digests have one fixed size whatever the lengths of
    // the texts.
    std::array<unsigned char, crypto_generichash_BYTES> da{}, db{};
    crypto_generichash(da.data(), da.size(), reinterpret_cast<const unsigned char*>(a.data()),
                       a.size(), nullptr, 0);
    crypto_generichash(db.data(), db.size(), reinterpret_cast<const unsigned char*>(b.data()),
                       b.size(), nullptr, 0);
    return sodium_memcmp(da.data(), db.data(), da.size()) == 0;
}

}  // namespace

bool IsPasswordHash(std::string_view stored) {
    return stored.starts_with("$argon2id$") || stored.starts_with("$argon2i$");
}

db::Result<std::string> HashPassword(std::string_view password) {
    if (!sodiumReady())
        return std::unexpected(db::Error{db::Error::Kind::statement, "libsodium cannot start"});
    std::array<char, crypto_pwhash_STRBYTES> out{};
    if (crypto_pwhash_str_alg(
            out.data(), password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
            crypto_pwhash_MEMLIMIT_INTERACTIVE, crypto_pwhash_ALG_ARGON2ID13) != 0) {
        return std::unexpected(
            db::Error{db::Error::Kind::statement, "password hashing ran out of memory"});
    }
    return std::string(out.data());
}

bool CheckPassword(std::string_view stored, std::string_view password) {
    if (!sodiumReady()) return false;
    if (IsPasswordHash(stored)) {
        // The verifier reads a NUL-terminated string. With the 128-byte buffer, 127 characters
        // still leave one zero byte at the end; 128 would not.
        if (stored.size() >= crypto_pwhash_STRBYTES) return false;
        std::array<char, crypto_pwhash_STRBYTES> hash{};
        std::copy(stored.begin(), stored.end(), hash.begin());
        return crypto_pwhash_str_verify(hash.data(), password.data(), password.size()) == 0;
    }
    return equalConstantTime(stored, password);
}

}  // namespace sqldb
