// Files joining a live meeting: presentation files with their board pages,
// and office documents.
#include "pkg/meeting/Extensions.hpp"
#include "pkg/meeting/Meeting.hpp"

namespace meeting {

main::MessageResponse Meeting::AddFile(const main::FileModel& file) {
    main::MessageResponse response;
    auto self = shared_from_this();
    std::lock_guard lock(Mu);
    if (!Files) Files = std::make_shared<meeting::Files>();
    Files->Files[file.id()] = std::make_shared<main::FileModel>(file);
    Files->SetLastFileID(file.id());
    if (const auto& addPages = GetExtensions().AddFileToBoard) addPages(self, file);
    auto& list = *response.mutable_file_list()->mutable_file_list();
    for (const auto& [id, entry] : Files->Files)
        if (entry) list[id] = *entry;
    return response;
}

main::MessageResponse Meeting::AddOfficeFile(const main::OfficeFile& file) {
    main::MessageResponse response;
    std::lock_guard lock(Mu);
    if (!OfficeFileDto) OfficeFileDto = std::make_shared<main::OfficeFileDto>();
    (*OfficeFileDto->mutable_office_file_list())[file.id()] = file;
    *response.mutable_office_file_list()->mutable_file_list() = OfficeFileDto->office_file_list();
    return response;
}

}  // namespace meeting
