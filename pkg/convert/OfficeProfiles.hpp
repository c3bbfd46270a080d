#pragma once
// User profile folders for the office suite, one per conversion running at
// once: a run takes a free folder and gives it back when it ends, so runs
// never share one while later runs reuse a folder the suite has already
// initialised. A run that was killed gives its folder up to be made afresh.
// A new folder starts with settings that keep documents inert: macros never
// run and linked content (external links, linked pictures) is never fetched.
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <vector>

namespace convert {

class OfficeProfiles {
  public:
    explicit OfficeProfiles(std::filesystem::path root);
    ~OfficeProfiles();

    class Lease {
      public:
        Lease(OfficeProfiles& owner, std::size_t slot) : owner_(&owner), slot_(slot) {}
        Lease(Lease&& other) noexcept : owner_(other.owner_), slot_(other.slot_) {
            other.owner_ = nullptr;
        }
        Lease(const Lease&) = delete;
        ~Lease() {
            if (owner_) owner_->giveBack(slot_, discard_);
        }
        std::filesystem::path path() const { return owner_->folder(slot_); }
        // "file:///..." as the suite's -env:UserInstallation wants it.
        std::string url() const;
        void discard() { discard_ = true; }

      private:
        OfficeProfiles* owner_;
        std::size_t slot_;
        bool discard_ = false;
    };

    // A free folder, made (with its settings) when it does not exist yet.
    Lease take();

    // The process's folders, under the system's temporary folder.
    static OfficeProfiles& shared();

  private:
    std::filesystem::path folder(std::size_t slot) const;
    void prepare(std::size_t slot) const;
    void giveBack(std::size_t slot, bool discard);

    std::filesystem::path root_;
    std::mutex mutex_;
    std::vector<bool> busy_;
};

}  // namespace convert
