/*
 * Checks the password functions with no database involved. HashPassword yields a different text
 * for the same input on each call, so hashes are verified through CheckPassword, which is tried on
 * stored hashes and on stored plain text alike.
 */
#include <gtest/gtest.h>

#include "pkg/sqldb/Password.hpp"

namespace {

TEST(Password, HashIsSelfDescribingArgon2idAndSalted) {
    auto first = sqldb::HashPassword("correct horse");
    auto second = sqldb::HashPassword("correct horse");
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    EXPECT_TRUE(first->starts_with("$argon2id$v=19$m=")) << *first;
    EXPECT_NE(*first, *second);  // a fresh salt every time
    EXPECT_EQ(first->find("correct horse"), std::string::npos);
    EXPECT_TRUE(sqldb::IsPasswordHash(*first));
}

TEST(Password, VerifiesHashesAndLegacyClearText) {
    auto hash = sqldb::HashPassword("s3cret");
    ASSERT_TRUE(hash);
    struct Case {
        std::string stored;
        std::string given;
        bool matches;
    };
    // Plain stored text must match exactly, including case and length. The last row starts like a
    // hash but is malformed, and it is expected to match nothing.
    const Case cases[] = {
        {*hash, "s3cret", true},
        {*hash, "s3cret ", false},
        {*hash, "", false},
        {*hash, *hash, false},       // the hash itself is not the password
        {"s3cret", "s3cret", true},  // account written in clear text by an earlier installation
        {"s3cret", "s3cre", false},
        {"s3cret", "S3cret", false},
        {"", "", true},
        {"$argon2id$broken", "x", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sqldb::CheckPassword(c.stored, c.given), c.matches)
            << c.stored << " / " << c.given;
}

}  // namespace
