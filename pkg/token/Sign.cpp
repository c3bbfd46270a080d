/*
 * Signs a claims text with libjwt in a fixed order: create the object, set algorithm and key, add
 * the header, load the claims, encode. Failures up to the header are reported as set-up errors,
 * later ones as signing errors.
 */
#include "pkg/token/Sign.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <jwt.h>

namespace token {

namespace {

struct JwtDeleter {
    void operator()(jwt_t* jwt) const { jwt_free(jwt); }
};

std::string errnoText(const char* step, int code) {
    return std::string(step) + ": " + std::strerror(code);
}

}  // namespace

std::expected<std::string, SignError> SignHS256(std::string_view key, const std::string& claims) {
    jwt_t* raw = nullptr;
    if (int rc = jwt_new(&raw); rc != 0)
        return std::unexpected(SignError{true, errnoText("jwt_new", rc)});
    // Owns the object from here on, so each return below frees it.
    std::unique_ptr<jwt_t, JwtDeleter> jwt(raw);

    if (int rc = jwt_set_alg(jwt.get(), JWT_ALG_HS256,
                             reinterpret_cast<const unsigned char*>(key.data()),
                             static_cast<int>(key.size()));
        rc != 0)
        return std::unexpected(SignError{true, errnoText("jwt_set_alg", rc)});
    // EEXIST means the header is already there, which is no failure.
    if (int rc = jwt_add_header(jwt.get(), "typ", "JWT"); rc != 0 && rc != EEXIST)
        return std::unexpected(SignError{true, errnoText("jwt_add_header", rc)});

    if (int rc = jwt_add_grants_json(jwt.get(), claims.c_str()); rc != 0)
        return std::unexpected(SignError{false, errnoText("jwt_add_grants_json", rc)});
    // Encoding reports failure by a null pointer and errno. Clearing errno first keeps an older
    // error out of the message; EINVAL fills in when none was set.
    errno = 0;
    char* encoded = jwt_encode_str(jwt.get());
    if (encoded == nullptr)
        return std::unexpected(
            SignError{false, errnoText("jwt_encode_str", errno != 0 ? errno : EINVAL)});
    std::string result(encoded);
    std::free(encoded);
    return result;
}

}  // namespace token
