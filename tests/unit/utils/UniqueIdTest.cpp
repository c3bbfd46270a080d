/*
 * Checks the two kinds of id the program draws: time-ordered ids and secret ids. The encoder is
 * pinned first with fixed byte patterns, then generated ids are checked for shape, order and
 * uniqueness, on one thread and on four. One shape check serves both kinds, since both are 20
 * characters of the same alphabet.
 */
#include <algorithm>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/utils/UniqueId.hpp"

namespace {

// Twelve bytes are 96 bits, and at 5 bits a character that takes 19 full characters and a
// twentieth for the bit left over.
bool wellFormed(const std::string& id) {
    return id.size() == 20 &&
           std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'v'); });
}

TEST(UniqueId, EncodesTwelveBytesAsBase32Hex) {
    utils::IdBytes zero{};
    EXPECT_EQ(utils::EncodeId(zero), "00000000000000000000");
    utils::IdBytes ones;
    ones.fill(0xff);
    // The leftover bit is padded with four zero bits: 10000 is 16, which is "g" in the alphabet
    // 0-9a-v.
    EXPECT_EQ(utils::EncodeId(ones), "vvvvvvvvvvvvvvvvvvvg");  // last group holds one bit
    utils::IdBytes known{0x4d, 0x88, 0xe1, 0x5b, 0x60, 0xf4, 0x86, 0xe4, 0x28, 0x41, 0x2d, 0xc9};
    EXPECT_EQ(utils::EncodeId(known), "9m4e2mr0ui3e8a215n4g");
}

TEST(UniqueId, IdsAreWellFormedUniqueAndOrdered) {
    std::vector<std::string> ids;
    for (int i = 0; i < 2000; ++i) ids.push_back(utils::NewId());
    EXPECT_TRUE(std::all_of(ids.begin(), ids.end(), wellFormed));
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
    // Same machine and process prefix; the time prefix never goes backwards.
    for (size_t i = 1; i < ids.size(); ++i) {
        // Digits sort before letters in this alphabet, so comparing text compares the encoded
        // bits, here the leading 30.
        EXPECT_LE(ids[i - 1].substr(0, 6), ids[i].substr(0, 6));
        EXPECT_EQ(ids[i - 1].substr(6, 8), ids[i].substr(6, 8));
    }
}

TEST(UniqueId, UniqueAcrossThreads) {
    std::vector<std::vector<std::string>> perThread(4);
    std::vector<std::thread> threads;
    for (auto& out : perThread)
        threads.emplace_back([&out] {
            for (int i = 0; i < 5000; ++i) out.push_back(utils::NewId());
        });
    // Each thread fills its own vector without a lock, so the vectors may be read only after the
    // joins.
    for (auto& t : threads) t.join();
    std::set<std::string> all;
    for (auto& v : perThread) all.insert(v.begin(), v.end());
    EXPECT_EQ(all.size(), 20000u);
}

TEST(UniqueId, SecretIdsShareNothingWithEachOther) {
    std::string a = utils::NewSecretId(), b = utils::NewSecretId();
    EXPECT_TRUE(wellFormed(a));
    EXPECT_TRUE(wellFormed(b));
    EXPECT_NE(a, b);
    // Unlike time-ordered ids, two credentials drawn together share no common prefix by construction.
    std::set<std::string> prefixes;
    // At least 61 of the 64 prefixes must differ, which leaves room for a rare chance repeat.
    for (int i = 0; i < 64; ++i) prefixes.insert(utils::NewSecretId().substr(0, 8));
    EXPECT_GT(prefixes.size(), 60u);
}

}  // namespace
