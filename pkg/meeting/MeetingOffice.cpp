// The meeting's office documents and the one shown on everyone's screen.
#include "pkg/meeting/Meeting.hpp"

namespace meeting {

std::optional<main::OfficeFile> Meeting::OfficeFileOf(const std::string& id) const {
    std::lock_guard lock(Mu);
    if (!OfficeFileDto) return std::nullopt;
    const auto& files = OfficeFileDto->office_file_list();
    const auto found = files.find(id);
    if (found == files.end()) return std::nullopt;
    return found->second;
}

void Meeting::SelectOfficeFile(const std::string& id, const std::string& name,
                               const std::string& path) {
    std::lock_guard lock(Mu);
    if (!OfficeFileDto) OfficeFileDto = std::make_shared<main::OfficeFileDto>();
    OfficeFileDto->set_active_file_id(id);
    OfficeFileDto->set_active_file_name(name);
    OfficeFileDto->set_active_file_path(path);
    ActivePanel = main::Office;
}

}  // namespace meeting
