#pragma once
// The key and message pieces of ACME: P-256 keys, JWK and its thumbprint,
// JWS signing (ES256, flattened JSON form), certificate requests and PEM
// certificate chains.
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <nlohmann/json.hpp>

namespace acme {

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

struct CertFree {
    void operator()(X509* cert) const { X509_free(cert); }
};
using Cert = std::unique_ptr<X509, CertFree>;

std::string base64url(std::string_view bytes);

std::expected<Key, std::string> generateKey();  // ECDSA P-256
std::expected<std::string, std::string> keyToPem(EVP_PKEY* key);
std::expected<Key, std::string> keyFromPem(std::string_view pem);

// {"crv":"P-256","kty":"EC","x":...,"y":...}
std::expected<nlohmann::json, std::string> publicJwk(EVP_PKEY* key);
// RFC 7638 thumbprint, base64url of the SHA-256 of the canonical JWK.
std::expected<std::string, std::string> jwkThumbprint(EVP_PKEY* key);

// Flattened JWS JSON serialization with alg ES256; `payload` is the JSON text
// ("" for POST-as-GET).
std::expected<std::string, std::string> signJws(EVP_PKEY* key,
                                                const nlohmann::json& protectedHeader,
                                                std::string_view payload);

// DER certificate request for `names` (the first is the subject's common name).
std::expected<std::string, std::string> makeCsr(EVP_PKEY* key,
                                                const std::vector<std::string>& names);

// A leaf certificate with its chain and private key.
struct Bundle {
    Key key;
    std::vector<Cert> chain;  // leaf first
    std::chrono::system_clock::time_point notBefore;
    std::chrono::system_clock::time_point notAfter;
    std::string pem;  // key then chain, as cached
};

// Reads "key PEM + certificate PEMs" text. Checks that the key matches the leaf.
std::expected<std::shared_ptr<const Bundle>, std::string> parseBundle(std::string_view pem);

// Whether the leaf names `host` (subject alternative names).
bool certificateNames(const Bundle& bundle, std::string_view host);

// The text of the last OpenSSL error.
std::string openSslError();

}  // namespace acme
