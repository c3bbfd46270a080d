/*
 * Checks the table that lets one editing session at a time hold a document, keyed by its path.
 * Each operation names the session's lock text and the current time, and its outcome says whether
 * it succeeded and, if not, which lock is in force. Passing the time in lets the tests cross the
 * half-hour limit without waiting.
 */
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "pkg/wopi/LockTable.hpp"

namespace {

using Clock = wopi::LockTable::Clock;
using namespace std::chrono_literals;

const std::string kDoc = "./up/office/7/abc.odt";

TEST(LockTable, OneSessionHoldsADocumentAndOthersAreToldWhich) {
    wopi::LockTable locks;
    const auto t = Clock::time_point{} + 1h;
    EXPECT_EQ(locks.current(kDoc, t), "");
    EXPECT_TRUE(locks.mayWrite(kDoc, "", t).ok);  // nobody holds it: saves go through

    ASSERT_TRUE(locks.lock(kDoc, "A", t).ok);
    EXPECT_TRUE(locks.lock(kDoc, "A", t).ok);  // the holder locking again refreshes
    EXPECT_EQ(locks.current(kDoc, t), "A");
    EXPECT_TRUE(locks.lock("./up/office/7/other.odt", "B", t).ok);

    struct Refused {
        const char* what;
        wopi::LockTable::Outcome outcome;
    };
    // The calls run in order while the list is built, before any result is checked. None may
    // change the lock, or the later ones would no longer be met by "A".
    const Refused refused[] = {
        {"lock by another", locks.lock(kDoc, "B", t)},
        {"unlock by another", locks.unlock(kDoc, "B", t)},
        {"refresh by another", locks.refresh(kDoc, "B", t)},
        {"relock from a wrong old lock", locks.unlockAndRelock(kDoc, "B", "C", t)},
        {"save by another", locks.mayWrite(kDoc, "B", t)},
        {"save without the lock", locks.mayWrite(kDoc, "", t)},
    };
    for (const auto& r : refused) {
        EXPECT_FALSE(r.outcome.ok) << r.what;
        EXPECT_EQ(r.outcome.current, "A") << r.what;
    }
    EXPECT_EQ(locks.current(kDoc, t), "A");
    EXPECT_TRUE(locks.mayWrite(kDoc, "A", t).ok);

    // Swaps the lock in one step, so the document is never free in between; from here on "A" is a
    // stranger.
    ASSERT_TRUE(locks.unlockAndRelock(kDoc, "A", "C", t).ok);
    EXPECT_EQ(locks.current(kDoc, t), "C");
    EXPECT_FALSE(locks.unlock(kDoc, "A", t).ok);
    ASSERT_TRUE(locks.unlock(kDoc, "C", t).ok);
    EXPECT_EQ(locks.current(kDoc, t), "");
    // Unlocking a free document is a mismatch with no current lock.
    const auto free = locks.unlock(kDoc, "C", t);
    EXPECT_FALSE(free.ok);
    EXPECT_EQ(free.current, "");
    EXPECT_EQ(locks.current("./up/office/7/other.odt", t), "B");
}

TEST(LockTable, ALockLapsesThirtyMinutesAfterItWasTakenOrRefreshed) {
    wopi::LockTable locks;
    const auto t = Clock::time_point{} + 1h;
    ASSERT_TRUE(locks.lock(kDoc, "A", t).ok);
    EXPECT_EQ(locks.current(kDoc, t + 29min), "A");
    ASSERT_TRUE(locks.refresh(kDoc, "A", t + 29min).ok);
    EXPECT_EQ(locks.current(kDoc, t + 58min), "A");
    // A refused attempt must not extend the holder's time: the lock still lapses at 59 minutes, 30
    // after the refresh at 29. The limit is exclusive, so at exactly 59 it is gone.
    EXPECT_FALSE(locks.lock(kDoc, "B", t + 58min).ok);
    // Lapsed: free for another session, and the old holder's refresh fails.
    EXPECT_EQ(locks.current(kDoc, t + 59min), "");
    EXPECT_FALSE(locks.refresh(kDoc, "A", t + 59min).ok);
    EXPECT_TRUE(locks.lock(kDoc, "B", t + 59min).ok);
    EXPECT_FALSE(locks.mayWrite(kDoc, "A", t + 59min).ok);
}

}  // namespace
