/*
 * Keeps a slot's lendings as a stack threaded through the leases: lending swaps the new pointer in
 * and the lease remembers the displaced one, which ending puts back. Both take the slot's mutex,
 * so they wait for a running visit.
 */
#include "lib/lifetime/Slot.hpp"

#include <cstdio>
#include <cstdlib>

namespace lifetime {

Lease::Lease(Lease&& other) noexcept
    : slot_(other.slot_), instance_(other.instance_), previous_(other.previous_) {
    // Only one lease may give the instance back; a null slot makes the moved-from lease's end() do
    // nothing.
    other.slot_ = nullptr;
}

Lease& Lease::operator=(Lease&& other) noexcept {
    if (this == &other) return *this;
    end();
    slot_ = other.slot_;
    instance_ = other.instance_;
    previous_ = other.previous_;
    other.slot_ = nullptr;
    return *this;
}

void Lease::end() {
    if (slot_ == nullptr) return;
    SlotBase* slot = slot_;
    slot_ = nullptr;
    slot->takeBack(instance_, previous_);
}

Lease SlotBase::lendAny(void* instance) {
    std::lock_guard lock(mutex_);
    void* previous = current_.exchange(instance, std::memory_order_acq_rel);
    return Lease(this, instance, previous);
}

void SlotBase::takeBack(void* instance, void* previous) {
    std::lock_guard lock(mutex_);
    // With A lent, then B, ending A first finds B current and aborts.
    if (current_.load(std::memory_order_relaxed) != instance) {
        std::fprintf(stderr, "%s: leases ended out of order\n", name_);
        std::abort();
    }
    current_.store(previous, std::memory_order_release);
}

void SlotBase::notLent() const {
    std::fprintf(stderr, "%s used outside the life of its owner: nothing is lent to it\n", name_);
    std::fflush(stderr);
    std::abort();
}

}  // namespace lifetime
