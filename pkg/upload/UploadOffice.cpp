// "/api/uploadOffice": an office document for co-editing, stored under
// ./up/office/{meetId}/ with its extension in upper case and added to the
// meeting's office list. Nothing is converted.
#include <ctime>

#include "lib/http/Offload.hpp"
#include "lib/ids/UniqueId.hpp"
#include "pkg/Config/Config.hpp"
#include "pkg/logger/Log.hpp"
#include "pkg/upload/Handlers.hpp"
#include "pkg/upload/Layout.hpp"
#include "pkg/upload/MeetFiles.hpp"
#include "pkg/upload/Names.hpp"
#include "pkg/upload/Request.hpp"
#include "pkg/upload/Uploader.hpp"
#include "pkg/webserver/RequestWorkers.hpp"

namespace upload {

namespace {

// The office endpoint takes the office size setting as its bound (the front
// end applies the same); without one, the largest size a setting can name.
int64_t officeLimit() {
    const int32_t setting = Config::Get().UploadFile.MaxSizeOfficeFile;
    // A setting of 100 yields mebibytes(100); 0, a negative number or 2048 and up yield
    // mebibytes(2047).
    return mebibytes(setting > 0 && setting < 2048 ? setting : 2047);
}

// Runs on a request worker, where FindUploader may block on the store lock. The checks go from who
// to what: seat and join key, office permission, the form's "file" part, then the extension. The
// first failure returns a Refusal, whose status and word UploadOffice sends on unchanged.
std::expected<void, Refusal> storeOfficeFile(http::Form& form, int32_t meetId,
                                             const std::string& from, const std::string& key) {
    auto uploader = FindUploader(meetId, from, key);
    // A wrong join key comes back as userNotFound, the same word as for an unknown participant.
    if (!uploader)
        return std::unexpected(Refusal{
            kServerError,
            uploader.error() == UploaderRefusal::meetNotFound ? "meetNotFound" : "userNotFound"});
    if (!uploader->permission.office()) {
        LOG("error in Office file upload : user no perm ", from);
        return std::unexpected(Refusal{kServerError, "perm"});
    }
    const http::FormFile* part = form.file("file");
    if (!part) return std::unexpected(Refusal{kServerError, "internal"});
    const std::string dir = officeDir(meetId);
    if (auto made = makeDir(dir); !made) {
        LOG_ERROR(made.error());
        return std::unexpected(Refusal{kServerError, "internal"});
    }
    // One value serves the check, the stored name and the record, so the record's ext matches the
    // file on disk letter for letter.
    const std::string ext = upperCase(fileExtension(part->fileName));
    if (!isOfficeExt(ext)) {
        LOG("office file type error : ", ext);
        return std::unexpected(Refusal{kServerError, "fileType"});
    }
    main::OfficeFile file;
    // The id is all that addresses the document at the WOPI host: it must tell
    // nothing about any other id.
    file.set_id(ids::NewSecretId());
    file.set_pid(ids::NewId());
    file.set_name(displayName(part->fileName));
    file.set_ext(ext);
    file.set_meet_id(meetId);
    file.set_insert_time(static_cast<int64_t>(std::time(nullptr)));
    // Placed before it is listed, so a failed placement adds no entry to the meeting. The path is
    // joined without separators: dir has to end in a slash and ext has to bring its own dot.
    if (auto placed = placeFile(part->path, dir + file.id() + ext); !placed) {
        LOG_ERROR(placed.error());
        return std::unexpected(Refusal{kServerError, "internal"});
    }
    // The file now belongs to the office folder; release takes it out of the hands of the form,
    // which would otherwise remove it as a part not kept.
    form.release(*part);
    if (auto added = AddOfficeFileToMeet(uploader->meet, file); !added) {
        LOG_ERROR(added.error());
        return std::unexpected(Refusal{kServerError, "database error"});
    }
    return {};
}

}  // namespace

asio::awaitable<void> UploadOffice(http::Exchange& exchange) {
    if (co_await answerPreflight(exchange)) co_return;
    LOG("start Office file upload");
    auto form = co_await readForm(exchange, officeLimit());
    if (!form) {
        LOG_ERROR("error in Office file upload : ", form.error().text);
        const Refusal refusal = refusalOf(form.error());
        co_await replyError(exchange, refusal.status, refusal.word);
        co_return;
    }
    const std::string from = formValue(exchange, *form, "from");
    const std::string key = formValue(exchange, *form, "key");
    const std::string meetText = formValue(exchange, *form, "meetid");
    if (meetText.empty()) {
        co_await replyError(exchange, kServerError, "meet id error");
        co_return;
    }
    const auto meetId = parseMeetId(meetText);
    if (!meetId) {
        co_await replyError(exchange, kServerError, "meetId error");
        co_return;
    }
    // The closure refers to the form but copies the other values. The form lives in this
    // coroutine's frame, which stays suspended until the worker's result is back, so the reference
    // holds.
    http::Form& fields = *form;
    auto workers = webserver::RequestWorkers().get_executor();
    auto work = [&fields, id = *meetId, from, key] {
        return storeOfficeFile(fields, id, from, key);
    };
    auto stored = co_await http::offload(workers, std::move(work));
    if (!stored) {
        co_await replyError(exchange, stored.error().status, stored.error().word);
        co_return;
    }
    // The inner quotes are part of the body: the client receives a JSON string, not a bare word.
    co_await replyJson(exchange, "\"ok\"");
}

}  // namespace upload
