#include "pkg/convert/OfficeProfiles.hpp"

#include <unistd.h>

namespace convert {

OfficeProfiles::OfficeProfiles(std::filesystem::path root) : root_(std::move(root)) {}

OfficeProfiles::~OfficeProfiles() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

std::string OfficeProfiles::Lease::url() const {
    return "file://" + std::filesystem::absolute(path()).string();
}

OfficeProfiles::Lease OfficeProfiles::take() {
    std::lock_guard lock(mutex_);
    std::size_t slot = 0;
    while (slot < busy_.size() && busy_[slot]) ++slot;
    if (slot == busy_.size()) busy_.push_back(false);
    busy_[slot] = true;
    return Lease(*this, slot);
}

std::filesystem::path OfficeProfiles::folder(std::size_t slot) const {
    return root_ / ("profile-" + std::to_string(slot));
}

void OfficeProfiles::giveBack(std::size_t slot, bool discard) {
    if (discard) {
        std::error_code ignored;
        std::filesystem::remove_all(folder(slot), ignored);
    }
    std::lock_guard lock(mutex_);
    busy_[slot] = false;
}

OfficeProfiles& OfficeProfiles::shared() {
    // Lives until the process ends; a second server on the machine has folders of its own.
    static auto* profiles = new OfficeProfiles(std::filesystem::temp_directory_path() /
                                               ("convoke-office-" + std::to_string(::getpid())));
    return *profiles;
}

}  // namespace convert
