/*
 * Wraps the OpenSSL calls that ACME needs: making and storing P-256 keys, describing the public
 * key as JSON, signing messages, writing certificate requests and reading finished bundles.
 * Functions borrow the EVP_PKEY pointers they are given, while new keys come back as owning Key
 * values. The JWK from publicJwk also feeds the thumbprint, so its members and their padding
 * decide what the server compares. openSslError turns a failed call into text and empties the
 * thread's error queue.
 */
#include "lib/acme/Crypto.hpp"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

namespace acme {

namespace {

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

// Copies the text out, since data points into memory that the BIO owns and frees.
std::string bioText(BIO* bio) {
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(size));
}

// Gives a coordinate as exactly 32 big-endian bytes. BN_bn2binpad adds leading zeros: a value that
// fits in 31 bytes gets one 00 in front, without which the JWK and its thumbprint would differ
// from the server's. OpenSSL allocates the number, and it is freed here.
std::expected<std::string, std::string> coordinate(EVP_PKEY* key, const char* name) {
    BIGNUM* number = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &number) != 1)
        return std::unexpected("read EC key: " + openSslError());
    std::string out(32, '\0');
    int ok = BN_bn2binpad(number, reinterpret_cast<unsigned char*>(out.data()), 32);
    BN_free(number);
    if (ok != 32) return std::unexpected(std::string("EC coordinate too large"));
    return out;
}

std::chrono::system_clock::time_point toTimePoint(const ASN1_TIME* time) {
    std::tm tm{};
    ASN1_TIME_to_tm(time, &tm);
    // The broken-down time is in UTC, so timegm is used; mktime would shift the result by the
    // local time zone.
    return std::chrono::system_clock::from_time_t(timegm(&tm));
}

}  // namespace

// Reports the oldest queued error of this thread and drops the rest, so a later failure does not
// show stale text. Call it right after the failing call, before other OpenSSL calls add to the
// queue.
std::string openSslError() {
    unsigned long code = ERR_get_error();
    if (code == 0) return "unknown error";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    return text;
}

// Turns 3 bytes into 4 characters of 6 bits each, with no '=' padding, as JWS requires: "Man"
// gives "TWFu", "Ma" gives "TWE" and "M" gives "TQ". Empty input gives empty text, which signJws
// relies on for POST-as-GET.
std::string base64url(std::string_view bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        unsigned v = unsigned(uint8_t(bytes[i])) << 16 | unsigned(uint8_t(bytes[i + 1])) << 8 |
                     uint8_t(bytes[i + 2]);
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += kAlphabet[v >> 6 & 63];
        out += kAlphabet[v & 63];
    }
    if (bytes.size() - i == 1) {
        unsigned v = unsigned(uint8_t(bytes[i])) << 16;
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
    } else if (bytes.size() - i == 2) {
        unsigned v = unsigned(uint8_t(bytes[i])) << 16 | unsigned(uint8_t(bytes[i + 1])) << 8;
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += kAlphabet[v >> 6 & 63];
    }
    return out;
}

std::expected<Key, std::string> generateKey() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (key == nullptr) return std::unexpected("generate key: " + openSslError());
    return Key(key);
}

std::expected<std::string, std::string> keyToPem(EVP_PKEY* key) {
    Bio bio(BIO_new(BIO_s_mem()));
    // No cipher is passed, so the PEM text holds the private key unencrypted and must be kept
    // secret.
    if (!bio ||
        PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return std::unexpected("encode key: " + openSslError());
    return bioText(bio.get());
}

// The BIO reads pem in place without copying. The reader skips PEM blocks of other kinds, so a
// bundle with certificates works as well as a lone key.
std::expected<Key, std::string> keyFromPem(std::string_view pem) {
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
    if (key == nullptr) return std::unexpected("decode key: " + openSslError());
    return Key(key);
}

std::expected<nlohmann::json, std::string> publicJwk(EVP_PKEY* key) {
    auto x = coordinate(key, OSSL_PKEY_PARAM_EC_PUB_X);
    if (!x) return std::unexpected(x.error());
    auto y = coordinate(key, OSSL_PKEY_PARAM_EC_PUB_Y);
    if (!y) return std::unexpected(y.error());
    // Members in lexicographic order, as the thumbprint requires.
    return nlohmann::json{
        {"crv", "P-256"}, {"kty", "EC"}, {"x", base64url(*x)}, {"y", base64url(*y)}};
}

std::expected<std::string, std::string> jwkThumbprint(EVP_PKEY* key) {
    auto jwk = publicJwk(key);
    if (!jwk) return std::unexpected(jwk.error());
    std::string canonical = jwk->dump();  // nlohmann orders keys and writes no white space
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(canonical.data()), canonical.size(), digest);
    return base64url(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::expected<std::string, std::string> signJws(EVP_PKEY* key,
                                                const nlohmann::json& protectedHeader,
                                                std::string_view payload) {
    std::string protectedPart = base64url(protectedHeader.dump());
    std::string payloadPart = base64url(payload);
    // The signature covers the encoded text, so these same two strings must go into the result.
    std::string signingInput = protectedPart + "." + payloadPart;

    EVP_MD_CTX* context = EVP_MD_CTX_new();
    std::string der;
    std::size_t length = 0;
    // The first EVP_DigestSign call, with a null buffer, yields the largest possible length; the
    // second signs and sets the real one. A DER signature varies in size, hence the second resize.
    bool ok = context != nullptr &&
              EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key) == 1 &&
              EVP_DigestSign(context, nullptr, &length,
                             reinterpret_cast<const unsigned char*>(signingInput.data()),
                             signingInput.size()) == 1;
    if (ok) {
        der.resize(length);
        ok = EVP_DigestSign(context, reinterpret_cast<unsigned char*>(der.data()), &length,
                            reinterpret_cast<const unsigned char*>(signingInput.data()),
                            signingInput.size()) == 1;
        der.resize(length);
    }
    EVP_MD_CTX_free(context);
    if (!ok) return std::unexpected("sign: " + openSslError());

    // JWS wants r || s, each 32 bytes, instead of the DER sequence.
    const unsigned char* cursor = reinterpret_cast<const unsigned char*>(der.data());
    ECDSA_SIG* signature = d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der.size()));
    if (signature == nullptr) return std::unexpected("sign: " + openSslError());
    std::string raw(64, '\0');
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    // Here r and s stay owned by signature, so they are copied out before it is freed. Padding
    // each to 32 bytes puts s at offset 32 even when r is short.
    ECDSA_SIG_get0(signature, &r, &s);
    BN_bn2binpad(r, reinterpret_cast<unsigned char*>(raw.data()), 32);
    BN_bn2binpad(s, reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
    ECDSA_SIG_free(signature);

    nlohmann::json jws{
        {"protected", protectedPart}, {"payload", payloadPart}, {"signature", base64url(raw)}};
    return jws.dump();
}

std::expected<std::string, std::string> makeCsr(EVP_PKEY* key,
                                                const std::vector<std::string>& names) {
    if (names.empty()) return std::unexpected(std::string("no names for the certificate request"));
    X509_REQ* request = X509_REQ_new();
    X509_NAME* subject = X509_NAME_new();
    STACK_OF(X509_EXTENSION)* extensions = sk_X509_EXTENSION_new_null();
    std::string alternatives;
    // Builds the extension text: the names a.example and b.example give
    // "DNS:a.example,DNS:b.example".
    for (const auto& name : names) alternatives += (alternatives.empty() ? "DNS:" : ",DNS:") + name;
    X509_EXTENSION* san =
        X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, alternatives.c_str());
    bool ok = request && subject && extensions && san && X509_REQ_set_version(request, 0) == 1 &&
              X509_NAME_add_entry_by_txt(
                  subject, "CN", MBSTRING_UTF8,
                  reinterpret_cast<const unsigned char*>(names.front().c_str()), -1, -1, 0) == 1 &&
              X509_REQ_set_subject_name(request, subject) == 1 &&
              sk_X509_EXTENSION_push(extensions, san) > 0;
    if (ok) san = nullptr;  // owned by the stack now
    // Signing comes last because it covers the subject, the extensions and the public key set
    // before it.
    ok = ok && X509_REQ_add_extensions(request, extensions) == 1 &&
         X509_REQ_set_pubkey(request, key) == 1 && X509_REQ_sign(request, key, EVP_sha256()) > 0;
    std::string der;
    if (ok) {
        // The first call only measures. The second writes and moves its pointer forward, which is
        // why the separate variable out is passed.
        int length = i2d_X509_REQ(request, nullptr);
        der.resize(static_cast<std::size_t>(length));
        unsigned char* out = reinterpret_cast<unsigned char*>(der.data());
        ok = i2d_X509_REQ(request, &out) == length;
    }
    std::string error = ok ? std::string() : "certificate request: " + openSslError();
    // Still set only if the push failed or was not reached. Otherwise the stack frees it, and
    // freeing it here as well would be a double free.
    if (san) X509_EXTENSION_free(san);
    sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
    X509_NAME_free(subject);
    X509_REQ_free(request);
    if (!ok) return std::unexpected(error);
    return der;
}

// Reads the text twice from the start, once for the key and once for the certificates, so the key
// may stand before or after them. The leaf, however, must be the first certificate: the key check
// and the validity dates use it.
std::expected<std::shared_ptr<const Bundle>, std::string> parseBundle(std::string_view pem) {
    auto bundle = std::make_shared<Bundle>();
    auto key = keyFromPem(pem);
    if (!key) return std::unexpected(key.error());
    bundle->key = std::move(*key);
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr))
        bundle->chain.emplace_back(cert);
    ERR_clear_error();  // the loop ends on "no start line"
    if (bundle->chain.empty()) return std::unexpected(std::string("no certificate in bundle"));
    X509* leaf = bundle->chain.front().get();
    if (X509_check_private_key(leaf, bundle->key.get()) != 1)
        return std::unexpected("certificate does not match its key: " + openSslError());
    bundle->notBefore = toTimePoint(X509_get0_notBefore(leaf));
    bundle->notAfter = toTimePoint(X509_get0_notAfter(leaf));
    bundle->pem = std::string(pem);
    return std::shared_ptr<const Bundle>(std::move(bundle));
}

// Any result but 1 counts as no match, including the negative values X509_check_host returns on
// errors. With flags 0, a wildcard such as *.example.com matches a.example.com.
bool certificateNames(const Bundle& bundle, std::string_view host) {
    if (bundle.chain.empty()) return false;
    return X509_check_host(bundle.chain.front().get(), host.data(), host.size(), 0, nullptr) == 1;
}

}  // namespace acme
