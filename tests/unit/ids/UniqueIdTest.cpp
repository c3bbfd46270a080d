/*
 * Checks the text form of 12-byte ids and the promises made about generated ones: shape, order and
 * uniqueness, also when several threads draw them at once. The encoder is tested on fixed bytes,
 * while the generators are tested by drawing many ids and looking for repeats in a set.
 */
#include <algorithm>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "lib/ids/UniqueId.hpp"

namespace {

// 32 symbols carry 5 bits each, so 96 bits need 20 characters.
bool wellFormed(const std::string& id) {
    return id.size() == 20 && std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'v');
           });
}

TEST(UniqueId, EncodesTwelveBytesAsBase32Hex) {
    ids::IdBytes zero{};
    EXPECT_EQ(ids::EncodeId(zero), "00000000000000000000");
    ids::IdBytes ones;
    ones.fill(0xff);
    // 19 characters take 95 bits; the one left is padded with four zeros to 10000, which is 16, or
    // "g".
    EXPECT_EQ(ids::EncodeId(ones), "vvvvvvvvvvvvvvvvvvvg");  // last group holds one bit
    ids::IdBytes known{0x4d, 0x88, 0xe1, 0x5b, 0x60, 0xf4, 0x86, 0xe4, 0x28, 0x41, 0x2d, 0xc9};
    EXPECT_EQ(ids::EncodeId(known), "9m4e2mr0ui3e8a215n4g");
}

TEST(UniqueId, IdsAreWellFormedUniqueAndOrdered) {
    std::vector<std::string> made;
    for (int i = 0; i < 2000; ++i) made.push_back(ids::NewId());
    EXPECT_TRUE(std::all_of(made.begin(), made.end(), wellFormed));
    EXPECT_EQ(std::set<std::string>(made.begin(), made.end()).size(), made.size());
    // Same machine and process prefix; the time prefix never goes backwards.
    for (size_t i = 1; i < made.size(); ++i) {
        // Equal prefixes are allowed, since ids drawn close together share their time.
        EXPECT_LE(made[i - 1].substr(0, 6), made[i].substr(0, 6));
        EXPECT_EQ(made[i - 1].substr(6, 8), made[i].substr(6, 8));
    }
}

TEST(UniqueId, UniqueAcrossThreads) {
    std::vector<std::vector<std::string>> perThread(4);
    std::vector<std::thread> threads;
    for (auto& out : perThread)
        threads.emplace_back([&out] {
            // Each thread fills a vector of its own, so NewId is the one thing they share.
            for (int i = 0; i < 5000; ++i) out.push_back(ids::NewId());
        });
    for (auto& t : threads) t.join();
    std::set<std::string> all;
    for (auto& v : perThread) all.insert(v.begin(), v.end());
    // 4 threads times 5000 ids; a single repeat would make the set smaller.
    EXPECT_EQ(all.size(), 20000u);
}

TEST(UniqueId, SecretIdsShareNothingWithEachOther) {
    std::string a = ids::NewSecretId(), b = ids::NewSecretId();
    EXPECT_TRUE(wellFormed(a));
    EXPECT_TRUE(wellFormed(b));
    EXPECT_NE(a, b);
    // Unlike time-ordered ids, two credentials drawn together share no common prefix by
    // construction.
    std::set<std::string> prefixes;
    for (int i = 0; i < 64; ++i) prefixes.insert(ids::NewSecretId().substr(0, 8));
    // Leaves room for up to three chance repeats among the 64 prefixes.
    EXPECT_GT(prefixes.size(), 60u);
}

}  // namespace
