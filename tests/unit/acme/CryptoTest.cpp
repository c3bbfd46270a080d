/*
 * Checks the key, signature and certificate request helpers of the acme library against OpenSSL,
 * so that a result is judged by an independent decoder rather than by the library itself. The
 * helper below undoes the URL-safe encoding, which lets the signature test take a signed message
 * apart, rebuild its signature in the form OpenSSL reads and verify it with the same key. The
 * other tests push a key through PEM and back, and parse a generated request to read its host
 * names. Raw OpenSSL objects are freed by hand at the end of each test.
 */
#include <gtest/gtest.h>

#include <openssl/ecdsa.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include "lib/acme/Crypto.hpp"

namespace {

// Maps the URL-safe alphabet back to the standard one and restores the padding, because
// EVP_DecodeBlock accepts only whole groups of four characters: "Zg" becomes "Zg==".
std::string base64urlDecode(std::string_view text) {
    std::string standard(text);
    for (auto& c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c;
    while (standard.size() % 4) standard += '=';
    std::string out(standard.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(standard.data()),
                            static_cast<int>(standard.size()));
    (void)n;
    // EVP_DecodeBlock counts padding as zero bytes, so its return value is too long for padded
    // input. The length comes from the unpadded text instead: 43 characters give 43 * 3 / 4 = 32
    // bytes.
    out.resize(text.size() * 3 / 4);  // unpadded input: the exact decoded length
    return out;
}

TEST(Base64Url, RfcVectorsWithoutPadding) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},           {"f", "Zg"},          {"fo", "Zm8"},          {"foo", "Zm9v"},
        {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "-_-_"},
    };
    // The last case encodes to nothing but '-' and '_', the two characters that differ from
    // standard base64.
    for (const auto& [in, out] : cases) EXPECT_EQ(acme::base64url(in), out);
}

TEST(Jws, SignatureVerifiesAgainstTheJwkAndTheThumbprintIsCanonical) {
    auto key = acme::generateKey().value();
    auto jwk = acme::publicJwk(key.get()).value();
    EXPECT_EQ(jwk["kty"], "EC");
    EXPECT_EQ(jwk["crv"], "P-256");
    // A P-256 coordinate has a fixed width of 32 bytes, so leading zero bytes must be kept.
    EXPECT_EQ(base64urlDecode(jwk["x"].get<std::string>()).size(), 32u);

    // RFC 7638: SHA-256 over {"crv","kty","x","y"} in that order, no white space.
    std::string canonical = R"({"crv":"P-256","kty":"EC","x":")" + jwk["x"].get<std::string>() +
                            R"(","y":")" + jwk["y"].get<std::string>() + R"("})";
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(canonical.data()), canonical.size(), digest);
    EXPECT_EQ(acme::jwkThumbprint(key.get()).value(),
              acme::base64url(std::string_view(reinterpret_cast<char*>(digest), sizeof digest)));

    nlohmann::json header{
        {"alg", "ES256"}, {"nonce", "n1"}, {"url", "https://acme.test/new-order"}};
    auto jws = nlohmann::json::parse(acme::signJws(key.get(), header, R"({"a":1})").value());
    EXPECT_EQ(nlohmann::json::parse(base64urlDecode(jws["protected"].get<std::string>())), header);
    EXPECT_EQ(base64urlDecode(jws["payload"].get<std::string>()), R"({"a":1})");

    // The signature is the two 32-byte numbers r and s joined together, while EVP_DigestVerify
    // expects them as a DER structure. The lines below convert one form into the other.
    std::string raw = base64urlDecode(jws["signature"].get<std::string>());
    ASSERT_EQ(raw.size(), 64u);
    ECDSA_SIG* signature = ECDSA_SIG_new();
    // ECDSA_SIG_set0 takes ownership of both numbers, so freeing the signature frees them too.
    ECDSA_SIG_set0(signature,
                   BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), 32, nullptr),
                   BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + 32, 32, nullptr));
    unsigned char* der = nullptr;
    // With a null output pointer, i2d_ECDSA_SIG allocates the buffer itself, which is why
    // OPENSSL_free is needed below.
    int derLength = i2d_ECDSA_SIG(signature, &der);
    // The signature covers the encoded parts joined by a dot, not the decoded JSON.
    std::string input =
        jws["protected"].get<std::string>() + "." + jws["payload"].get<std::string>();
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, key.get());
    EXPECT_EQ(EVP_DigestVerify(context, der, static_cast<size_t>(derLength),
                               reinterpret_cast<const unsigned char*>(input.data()), input.size()),
              1);
    EVP_MD_CTX_free(context);
    OPENSSL_free(der);
    ECDSA_SIG_free(signature);

    // POST-as-GET has an empty payload.
    auto empty = nlohmann::json::parse(acme::signJws(key.get(), header, "").value());
    EXPECT_EQ(empty["payload"], "");
}

TEST(Keys, PemRoundTrip) {
    auto key = acme::generateKey().value();
    auto pem = acme::keyToPem(key.get()).value();
    auto back = acme::keyFromPem(pem).value();
    EXPECT_EQ(EVP_PKEY_eq(key.get(), back.get()), 1);
    EXPECT_FALSE(acme::keyFromPem("not a key"));
}

TEST(Csr, NamesTheHostsAndIsSigned) {
    auto key = acme::generateKey().value();
    auto der = acme::makeCsr(key.get(), {"a.convoke.test", "b.convoke.test"}).value();
    // d2i_X509_REQ advances the pointer it is given, so it gets a separate cursor.
    const unsigned char* cursor = reinterpret_cast<const unsigned char*>(der.data());
    X509_REQ* request = d2i_X509_REQ(nullptr, &cursor, static_cast<long>(der.size()));
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(X509_REQ_verify(request, key.get()), 1);
    STACK_OF(X509_EXTENSION)* extensions = X509_REQ_get_extensions(request);
    auto* names = static_cast<GENERAL_NAMES*>(
        X509V3_get_d2i(extensions, NID_subject_alt_name, nullptr, nullptr));
    ASSERT_NE(names, nullptr);
    std::vector<std::string> found;
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        auto* name = sk_GENERAL_NAME_value(names, i);
        if (name->type == GEN_DNS)
            found.emplace_back(
                reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)));
    }
    // Comparing vectors also fixes the order: the names must appear as they were passed in.
    EXPECT_EQ(found, (std::vector<std::string>{"a.convoke.test", "b.convoke.test"}));
    GENERAL_NAMES_free(names);
    sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
    X509_REQ_free(request);
    // A request without any host is an error, not an empty request.
    EXPECT_FALSE(acme::makeCsr(key.get(), {}));
}

}  // namespace
