/*
 * Takes a stored upload into its meeting: the pages are rendered, the record is completed and
 * saved, and the participants are told. ConvertAndAnnounce chains these steps for a presentation
 * through UpdateFilemdInfo and AddFileToMeet, while an office document needs no pages and goes
 * through AddOfficeFileToMeet. A step that fails stops those after it, so a record the database
 * did not take is never broadcast.
 */
#include "pkg/upload/MeetFiles.hpp"

#include "pkg/convert/ImageSize.hpp"
#include "pkg/convert/PageCount.hpp"
#include "pkg/convert/PdfToImg.hpp"
#include "pkg/logger/Log.hpp"
#include "pkg/meeting/Meeting.hpp"
#include "pkg/sqldb/Queries.hpp"
#include "pkg/utils/MaskedRecord.hpp"

namespace upload {

void AddFileToMeet(const meeting::MeetingPtr& meet, main::FileModel file) {
    if (!meet) return;
    // Comes first because storing gives the record its ID, which the meeting and the broadcast
    // then carry.
    if (!sqldb::AddFile(file)) return;
    LOG("upload Completed :: ", utils::MaskedRecord(file));
    const main::MessageResponse response = meet->AddFile(file);
    meet->BroadcastResponseWithoutLock(response);
}

std::expected<void, std::string> AddOfficeFileToMeet(const meeting::MeetingPtr& meet,
                                                     main::OfficeFile file) {
    if (!meet) return std::unexpected("no meeting");
    if (auto stored = sqldb::AddOfficeFile(file); !stored)
        return std::unexpected(stored.error().message);
    const main::MessageResponse response = meet->AddOfficeFile(file);
    meet->BroadcastResponseWithoutLock(response);
    return {};
}

bool UpdateFilemdInfo(const meeting::MeetingPtr& meet, const std::string& dir,
                      main::FileModel& file) {
    int32_t pages = 1;
    if (file.ext() == ".pdf") {
        // The page images lie beside the stored file in a folder named by the pid: "./up/pdf/7/"
        // and pid "ab" give "./up/pdf/7/ab/".
        pages = convert::GetPngFileCount(dir + file.pid() + "/");
        if (pages == 0) {
            LOG("file upload fail by png count 0");
            return false;
        }
    }
    LOG("upload UpdateFilemdInfo :: ", utils::MaskedRecord(file));
    if (!convert::imageSizeHandle(dir, file)) return false;
    file.set_page_count(pages);
    // Without a meeting, the id already in the record stays.
    file.set_meet_id(meet ? meet->ID : file.meet_id());
    LOG("upload Completed :: ", utils::MaskedRecord(file));
    return true;
}

void ConvertAndAnnounce(const meeting::MeetingPtr& meet, const std::string& dir,
                        main::FileModel file) {
    LOG("start convert");
    const std::string stored = dir + file.pid() + file.ext();
    // Has to finish before UpdateFilemdInfo, which for a PDF counts the images in this same
    // folder.
    if (!convert::PdfToImg(stored, dir + file.pid() + "/", file.ext())) return;
    if (!UpdateFilemdInfo(meet, dir, file)) return;
    AddFileToMeet(meet, std::move(file));
}

}  // namespace upload
