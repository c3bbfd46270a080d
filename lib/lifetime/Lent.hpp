#pragma once
// An instance together with its lending: made by its owner, lent to its slot
// at once, taken back before it is destroyed. What a services record (or a
// test) holds for each service it owns.
#include <memory>
#include <utility>

#include "lib/lifetime/Slot.hpp"

namespace lifetime {

template <class T>
class Lent {
  public:
    Lent() = default;
    // `lend` is the package's lending function (for example sqldb::LendDb).
    template <class Lend>
    Lent(std::unique_ptr<T> instance, Lend&& lend) : instance_(std::move(instance)) {
        if (instance_) lease_ = std::forward<Lend>(lend)(*instance_);
    }
    Lent(Lent&&) noexcept = default;
    Lent& operator=(Lent&& other) noexcept {
        if (this != &other) {
            reset();
            instance_ = std::move(other.instance_);
            lease_ = std::move(other.lease_);
        }
        return *this;
    }
    ~Lent() { reset(); }

    // Takes the instance back, then destroys it.
    void reset() {
        lease_.end();
        instance_.reset();
    }

    T* get() const { return instance_.get(); }
    T& operator*() const { return *instance_; }
    T* operator->() const { return instance_.get(); }
    explicit operator bool() const { return instance_ != nullptr; }

  private:
    std::unique_ptr<T> instance_;
    Lease lease_;
};

}  // namespace lifetime
