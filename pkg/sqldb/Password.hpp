#pragma once
// Panel account passwords: Argon2id hashes in their self-describing text form
// ("$argon2id$v=19$m=...,t=...,p=...$salt$hash"), made and checked by libsodium.
#include <string>
#include <string_view>

#include "lib/db/Error.hpp"

namespace sqldb {

// A fresh salted hash of the password.
db::Result<std::string> HashPassword(std::string_view password);

// True when the password matches the stored value. A stored value that is not
// a hash (an account written in clear text by an earlier installation) is
// compared as plain text. Both comparisons take time independent of where the
// texts differ.
bool CheckPassword(std::string_view stored, std::string_view password);

// True when the stored value is a hash this system can verify.
bool IsPasswordHash(std::string_view stored);

}  // namespace sqldb
