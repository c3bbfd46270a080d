#pragma once
// Unique ids: 20 characters of lower-case base32hex over 12 bytes.
#include <array>
#include <cstdint>
#include <string>

namespace ids {

using IdBytes = std::array<uint8_t, 12>;

// Time-ordered id: 4-byte Unix seconds, 3 machine bytes, 2 process-id bytes and
// a 3-byte counter that starts at a random value. Ids sort by creation second.
std::string NewId();

// Same 20-character form, but all 12 bytes come from a cryptographic random
// source. Used for bearer credentials (join keys, panel access keys), where an
// id must tell nothing about any other id.
std::string NewSecretId();

std::string EncodeId(const IdBytes& bytes);

}  // namespace ids
