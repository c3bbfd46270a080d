// "/api/uploadPwa": a file the whiteboard shows inside a page, stored under
// ./up/awb/{meetId}/{fileId}/ and answered with its address. Only a
// participant of the live meeting with the board permission, proven by its
// seat's join key, may store one; each file is bounded by max_size_pwa_file
// and each meeting's attachments by the whiteboard's attachment bounds.
#include <nlohmann/json.hpp>

#include "lib/http/Offload.hpp"
#include "lib/ids/UniqueId.hpp"
#include "pkg/Config/Config.hpp"
#include "pkg/logger/Log.hpp"
#include "pkg/upload/AttachmentUsage.hpp"
#include "pkg/upload/Handlers.hpp"
#include "pkg/upload/Layout.hpp"
#include "pkg/upload/Names.hpp"
#include "pkg/upload/Request.hpp"
#include "pkg/upload/Uploader.hpp"
#include "pkg/webserver/RequestWorkers.hpp"

namespace upload {

namespace {

// The awbFileUploadResult record, with exactly its two keys.
std::string awbResult(const std::string& status, const std::string& url) {
    nlohmann::ordered_json result;
    result["Status"] = status;
    result["Url"] = url;
    return result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

struct Stored {
    std::string url;
};

struct Attachment {
    int32_t meetId = 0;
    std::string fileId;
    std::string from;
    std::string key;
};

// Whether the meeting has room for `size` more bytes in one more file.
bool hasRoom(int32_t meetId, int64_t size) {
    const auto& bounds = Config::Get().Whiteboard;
    const AttachmentUsage usage = attachmentUsage(meetId);
    return usage.files < bounds.MaxAttachmentsPerMeet &&
           size <= bounds.MaxAttachmentBytesPerMeet - usage.bytes;
}

std::expected<Stored, Refusal> storeBoardFile(http::Form& form, const Attachment& attachment) {
    auto uploader = FindUploader(attachment.meetId, attachment.from, attachment.key);
    if (!uploader)
        return std::unexpected(Refusal{
            kServerError,
            uploader.error() == UploaderRefusal::meetNotFound ? "meetNotFound" : "userNotFound"});
    if (!uploader->permission.board()) return std::unexpected(Refusal{kServerError, "permErr"});
    const http::FormFile* part = form.file("file");
    if (!isPlainComponent(attachment.fileId))
        return std::unexpected(Refusal{kServerError, "internal"});
    const std::string meetId = std::to_string(attachment.meetId);
    const std::string dir = awbDir(meetId, attachment.fileId);
    const std::string ext = lowerCase(fileExtension(part->fileName));
    const std::string pid = ids::NewId();
    std::lock_guard placing(attachmentPlacing());
    if (!hasRoom(attachment.meetId, static_cast<int64_t>(part->size))) {
        LOG("pwa file upload refused: the meeting's attachments are at their bound :: ",
            attachment.meetId);
        return std::unexpected(Refusal{kServerError, "quota"});
    }
    if (auto made = makeDir(dir); !made) {
        LOG_ERROR(made.error());
        return std::unexpected(Refusal{kServerError, "internal"});
    }
    if (auto placed = placeFile(part->path, dir + pid + ext); !placed)
        return std::unexpected(Refusal{kServerError, placed.error()});
    form.release(*part);
    return Stored{"/upload/awb/" + meetId + "/" + attachment.fileId + "/" + pid + ext};
}

asio::awaitable<void> refuse(http::Exchange& exchange, const Refusal& refusal) {
    std::string body = refusal.word + "\n" + awbResult("no", "") + "\n";
    co_await exchange.respondText(refusal.status, std::move(body));
}

// Reads and stores the attachment. The form (and with it every part file not
// kept) is gone when this returns, so that nothing of a refused upload is left
// in the spill folder by the time its sender reads the answer.
asio::awaitable<std::expected<Stored, Refusal>> receiveBoardFile(http::Exchange& exchange) {
    const int64_t limit = mebibytes(Config::Get().UploadFile.MaxSizeWhiteboardFile);
    auto form = co_await readForm(exchange, limit);
    if (!form) {
        LOG_ERROR("pwa file upload error: ", form.error().text);
        co_return std::unexpected(refusalOf(form.error()));
    }
    const http::FormFile* part = form->file("file");
    if (!part) co_return std::unexpected(Refusal{bhttp::status::bad_request, "http: no such file"});
    if (static_cast<int64_t>(part->size) > limit)
        co_return std::unexpected(Refusal{kServerError, "maxsize"});
    const auto meetId = parseMeetId(formValue(exchange, *form, "meetId"));
    if (!meetId) co_return std::unexpected(Refusal{kServerError, "meetIdErr"});
    Attachment attachment{*meetId, formValue(exchange, *form, "fileId"),
                          formValue(exchange, *form, "from"), formValue(exchange, *form, "key")};
    LOG("userID : ", attachment.from, " meetid : ", *meetId);
    http::Form& fields = *form;
    auto workers = webserver::RequestWorkers().get_executor();
    auto work = [&fields, attachment] { return storeBoardFile(fields, attachment); };
    co_return co_await http::offload(workers, std::move(work));
}

}  // namespace

asio::awaitable<void> UploadPwa(http::Exchange& exchange) {
    if (co_await answerPreflight(exchange)) co_return;
    LOG("start pwa file upload");
    auto stored = co_await receiveBoardFile(exchange);
    if (!stored) {
        // An oversized file is answered with the word alone.
        if (stored.error().word == "maxsize")
            co_await replyError(exchange, stored.error().status, stored.error().word);
        else
            co_await refuse(exchange, stored.error());
        co_return;
    }
    LOG("upload Completed awb file ", stored->url);
    const std::string result = awbResult("ok", stored->url);
    co_await replyJson(exchange, result);
}

}  // namespace upload
