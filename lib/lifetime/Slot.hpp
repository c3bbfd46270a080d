#pragma once
// Where a process-wide service is found while its owner keeps it. The owner
// (the services record of the entry point, or a test) lends the instance with
// lend() and takes it back when the returned Lease ends; the package's
// accessor (sqldb::GetDb, MeetService::Store, meeting::Go, ...) reads it with
// get(). A use outside the owner's life is a bug: get() then stops the process
// naming the slot, instead of handing out a pointer to something not yet made
// or already gone.
//
// Lending is cheap to read (one atomic load) and may nest: a test can lend its
// own instance over the process's one, and the earlier one is found again when
// the inner lease ends. Leases of one slot end in the reverse order of their
// lending; anything else stops the process.
#include <atomic>
#include <mutex>

namespace lifetime {

class SlotBase;

// The owner's side of a lending: the instance is taken back when the lease
// ends (destruction, end(), or assignment over it).
class Lease {
  public:
    Lease() = default;
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    ~Lease() { end(); }

    // Takes the instance back now; waits for a visit() in progress.
    void end();
    explicit operator bool() const { return slot_ != nullptr; }

  private:
    friend class SlotBase;
    Lease(SlotBase* slot, void* instance, void* previous)
        : slot_(slot), instance_(instance), previous_(previous) {}

    SlotBase* slot_ = nullptr;
    void* instance_ = nullptr;
    void* previous_ = nullptr;  // found again when this lease ends
};

// The untyped part of Slot. Constant-initialised, so a slot at namespace scope
// is usable from any static initialiser.
class SlotBase {
  public:
    explicit constexpr SlotBase(const char* name) noexcept : name_(name) {}
    SlotBase(const SlotBase&) = delete;
    SlotBase& operator=(const SlotBase&) = delete;

    const char* name() const { return name_; }

  protected:
    void* current() const noexcept { return current_.load(std::memory_order_acquire); }
    Lease lendAny(void* instance);
    [[noreturn]] void notLent() const;
    // Held by visits; lending and taking back wait for it.
    std::mutex& lendingMutex() const { return mutex_; }

  private:
    friend class Lease;
    void takeBack(void* instance, void* previous);

    const char* name_;
    std::atomic<void*> current_{nullptr};
    mutable std::mutex mutex_;
};

template <class T>
class Slot : public SlotBase {
  public:
    using SlotBase::SlotBase;

    // The lent instance; stops the process when none is lent.
    T& get() const {
        if (void* instance = current()) return *static_cast<T*>(instance);
        notLent();
    }
    // The lent instance or null, for callers that have something sensible to
    // do without one.
    T* find() const { return static_cast<T*>(current()); }

    // Runs `use` on the lent instance, which cannot be taken back meanwhile;
    // false when none is lent. For callers on threads the owner does not stop
    // (the signal watcher).
    template <class Use>
    bool visit(Use&& use) const {
        std::lock_guard lock(lendingMutex());
        T* instance = find();
        if (!instance) return false;
        use(*instance);
        return true;
    }

    [[nodiscard]] Lease lend(T& instance) { return lendAny(&instance); }
};

}  // namespace lifetime
