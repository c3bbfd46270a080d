/*
 * Checks that a slot hands out the object lent to it exactly as long as its lease lasts, and that
 * an owning wrapper ends the lease before it destroys the object. The tests share one slot, so
 * each must leave it empty for the next, which the leases do as they end or go out of scope. The
 * death tests run their failing use in a child process, so the slot of this process stays
 * untouched.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "lib/lifetime/Lent.hpp"
#include "lib/lifetime/Slot.hpp"

namespace {

using namespace std::chrono_literals;

struct Service {
    explicit Service(std::string name) : name(std::move(name)) {}
    virtual ~Service() = default;
    std::string name;
};

lifetime::Slot<Service> slot("test::Service");

lifetime::Lease lendService(Service& service) {
    return slot.lend(service);
}

TEST(Slot, FindsTheInstanceOnlyWhileItIsLentAndNestedLendsRestoreTheOuterOne) {
    EXPECT_EQ(slot.find(), nullptr);
    Service process("process"), test("test");
    {
        auto outer = slot.lend(process);
        EXPECT_EQ(&slot.get(), &process);
        {
            auto inner = slot.lend(test);
            EXPECT_EQ(&slot.get(), &test);
        }
        EXPECT_EQ(&slot.get(), &process);

        // A moved lease is taken back once, by its new holder.
        lifetime::Lease moved = std::move(outer);
        EXPECT_EQ(&slot.get(), &process);
        moved.end();
        EXPECT_EQ(slot.find(), nullptr);
    }
    EXPECT_EQ(slot.find(), nullptr);
}

TEST(SlotDeathTest, UseOutsideTheOwnersLifeStopsTheProcessNamingTheSlot) {
    // This style starts the test binary afresh for the child instead of only forking, so threads
    // in this process cannot upset it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH((void)slot.get(), "test::Service used outside the life of its owner");
    auto outOfOrder = [] {
        Service first("first");
        Service second("second");
        auto a = slot.lend(first);
        auto b = slot.lend(second);
        // The lease on second is still open here, and leases have to end innermost first.
        a.end();
    };
    EXPECT_DEATH(outOfOrder(), "test::Service: leases ended out of order");
}

TEST(Slot, TakingBackWaitsForAVisitInProgress) {
    Service service("visited");
    auto lease = slot.lend(service);
    std::promise<void> inside;
    std::atomic<bool> visitEnded{false};
    std::thread visitor([&] {
        EXPECT_TRUE(slot.visit([&](Service& s) {
            inside.set_value();
            // Holds the visit open so that end() is called during it; an end() that did not wait
            // would return with visitEnded still false.
            std::this_thread::sleep_for(50ms);
            EXPECT_EQ(s.name, "visited");
            visitEnded = true;
        }));
    });
    // Without this wait the lease could end before the visit began, and visit() would then return
    // false.
    inside.get_future().wait();
    lease.end();
    EXPECT_TRUE(visitEnded.load());
    visitor.join();
    EXPECT_FALSE(slot.visit([](Service&) { ADD_FAILURE() << "visited after the lease ended"; }));
}

// Records whether it was still lent when destroyed.
struct Watched : Service {
    using Service::Service;
    ~Watched() override { stillLent = slot.find() == this; }
    // Starts as true, so the check for false passes only if the destructor has run and found the
    // slot already empty.
    static inline bool stillLent = true;
};

TEST(Lent, TheInstanceIsTakenBackBeforeItIsDestroyed) {
    {
        lifetime::Lent<Service> held(std::make_unique<Watched>("held"), lendService);
        EXPECT_EQ(slot.get().name, "held");
        lifetime::Lent<Service> moved = std::move(held);
        EXPECT_FALSE(held);
        EXPECT_EQ(&slot.get(), moved.get());
    }
    EXPECT_FALSE(Watched::stillLent);
    EXPECT_EQ(slot.find(), nullptr);
}

}  // namespace
