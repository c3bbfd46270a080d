// "/api/upload": a presentation file (PDF, picture, or an office document
// turned into PDF first) stored under ./up/pdf/{meetId}/ and handed to the
// background conversion, which announces it once its pages exist.
#include <ctime>
#include <filesystem>

#include "lib/http/Offload.hpp"
#include "lib/ids/UniqueId.hpp"
#include "pkg/Config/Config.hpp"
#include "pkg/convert/ConversionQueue.hpp"
#include "pkg/convert/OfficeToPdf.hpp"
#include "pkg/convert/PdfPageCount.hpp"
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

// What accept hands back to Upload: the meeting, its folder, the record so far, and whether the
// stored original still has to become a PDF.
struct Accepted {
    meeting::MeetingPtr meet;
    std::string dir;
    main::FileModel file;
    bool convertOffice = false;
};

// Steps 3 to 11: who, how large, where, which type; the file put in place.
std::expected<Accepted, Refusal> accept(http::Form& form, int32_t meetId, const std::string& from,
                                        const std::string& key, int64_t limit) {
    const auto& settings = Config::Get().UploadFile;
    // The uploader and the permission are settled before a folder is made or a file is moved, so a
    // refusal here leaves nothing in the meeting's folder.
    auto uploader = FindUploader(meetId, from, key);
    if (!uploader)
        return std::unexpected(Refusal{
            kServerError,
            uploader.error() == UploaderRefusal::meetNotFound ? "meetNotFound" : "userNotFound"});
    if (!uploader->permission.file()) return std::unexpected(Refusal{kServerError, "permErr"});
    const http::FormFile* part = form.file("file");
    if (!part) return std::unexpected(Refusal{bhttp::status::bad_request, "http: no such file"});
    LOG("file upload size : ", part->size);
    // Compares with the signed limit, whereas readForm raises a negative one to 0: a setting of
    // 2048 gives -2147483648, so even an empty file is refused here.
    if (static_cast<int64_t>(part->size) > limit) {
        LOG("file upload error");
        return std::unexpected(Refusal{kServerError, "maxsize"});
    }
    Accepted accepted;
    accepted.meet = uploader->meet;
    accepted.dir = pdfDir(meetId);
    if (auto made = makeDir(accepted.dir); !made) {
        LOG_ERROR(made.error());
        return std::unexpected(Refusal{kServerError, "internal"});
    }
    const std::string ext = lowerCase(fileExtension(part->fileName));
    // With conversion switched off, a ".docx" is not marked for it, fails the presentation check
    // below and is refused as "filetype". PDFs and pictures pass whatever the setting is.
    accepted.convertOffice = settings.OfficeToPdfConvert && isConvertibleExt(ext);
    if (!accepted.convertOffice && !isPresentationExt(ext))
        return std::unexpected(Refusal{kServerError, "filetype"});
    main::FileModel& file = accepted.file;
    file.set_name(displayName(part->fileName));
    file.set_ext(ext);
    // The pid names the file on disk, so two uploads called "plan.pdf" do not replace each other;
    // the client's name is kept only in the record.
    file.set_pid(ids::NewId());
    file.set_insert_time(static_cast<int64_t>(std::time(nullptr)));
    // ConvertAndAnnounce and discardStored rebuild this path from the folder, the pid and the
    // extension, so the three places must agree.
    if (auto placed = placeFile(part->path, accepted.dir + file.pid() + ext); !placed) {
        LOG_ERROR(placed.error());
        return std::unexpected(Refusal{kServerError, "internal"});
    }
    // Reached only once the file has been moved; after a refusal above, the part still belongs to
    // the form.
    form.release(*part);
    return accepted;
}

// A refused upload leaves none of its files behind: the original and, for an
// office document, its PDF.
void discardStored(const Accepted& accepted, const std::string& originalExt) {
    std::error_code ignored;
    // A missing file is no error for remove, so it does not matter that an original PDF is named
    // twice or that a failed conversion may have left no PDF.
    for (const std::string& ext : {originalExt, std::string(".pdf")})
        std::filesystem::remove(accepted.dir + accepted.file.pid() + ext, ignored);
}

}  // namespace

// Reads the form, runs accept on the request workers, and then waits for the office conversion and
// the page count on the conversion queue, because either can still refuse the upload. Rendering is
// only queued, so "ok" means that the file is stored and its job taken, not that its pages exist.
// What fails after that reaches the log but not the client.
asio::awaitable<void> Upload(http::Exchange& exchange) {
    if (co_await answerPreflight(exchange)) co_return;
    LOG("start file upload");
    const int64_t limit = mebibytes(Config::Get().UploadFile.MaxSize);
    auto form = co_await readForm(exchange, limit);
    if (!form) {
        LOG_ERROR("file upload error: ", form.error().text);
        const Refusal refusal = refusalOf(form.error());
        co_await replyError(exchange, refusal.status, refusal.word);
        co_return;
    }
    const std::string from = formValue(exchange, *form, "from");
    const std::string key = formValue(exchange, *form, "key");
    const auto meetId = parseMeetId(formValue(exchange, *form, "meetid"));
    if (!meetId) {
        co_await replyError(exchange, kServerError, "meetIdErr");
        co_return;
    }
    LOG("userID : ", from, " meetid : ", *meetId);
    http::Form& fields = *form;
    auto workers = webserver::RequestWorkers().get_executor();
    // The form can be captured by reference because this coroutine waits for the result before it
    // goes on. The other values are copied into the job.
    auto work = [&fields, id = *meetId, from, key, limit] {
        return accept(fields, id, from, key, limit);
    };
    auto accepted = co_await http::offload(workers, std::move(work));
    if (!accepted) {
        co_await replyError(exchange, accepted.error().status, accepted.error().word);
        co_return;
    }
    // Kept aside because the record's extension becomes ".pdf" after a conversion, while
    // discardStored still needs the old one to find the original.
    const std::string originalExt = accepted->file.ext();
    if (accepted->convertOffice) {
        const std::string dir = accepted->dir;
        const std::string pid = accepted->file.pid();
        const std::string ext = accepted->file.ext();
        auto conversion = [dir, pid, ext] { return convert::officeToPdfConvert(dir, pid, ext); };
        auto converted = co_await convert::runQueued(convert::Queue(), std::move(conversion));
        // Two results in one: the outer is empty when the queue did not take the job, the inner is
        // false when the conversion failed. The client gets the same word for both, and only the
        // first is logged here.
        if (!converted || !*converted) {
            if (!converted) LOG_ERROR("conversion queue full: ", pid, ext);
            discardStored(*accepted, originalExt);
            co_await replyError(exchange, kServerError, "officeToPdfConvertErr");
            co_return;
        }
        // From here on a converted document is handled like an uploaded PDF: its pages are counted
        // below, and the background job renders the PDF instead of the original. Pictures skip the
        // count.
        accepted->file.set_ext(".pdf");
    }
    if (accepted->file.ext() == ".pdf") {
        // Counted before the reply, so that too long a document is refused
        // instead of rendered.
        auto count = [pdf = accepted->dir + accepted->file.pid() + ".pdf"] {
            return convert::checkPageCount(pdf);
        };
        auto counted = co_await convert::runQueued(convert::Queue(), std::move(count));
        if (counted && !*counted) {
            LOG_ERROR("upload refused: ", counted->error());
            discardStored(*accepted, originalExt);
            co_await replyError(exchange, kServerError, "maxpages");
            co_return;
        }
    }
    const bool queued =
        convert::Queue().post([meet = accepted->meet, dir = accepted->dir, file = accepted->file] {
            ConvertAndAnnounce(meet, dir, file);
        });
    if (!queued) {
        LOG_ERROR("conversion queue full: ", accepted->file.pid());
        co_await replyError(exchange, kServerError, "internal");
        co_return;
    }
    LOG("upload Completed");
    co_await replyText(exchange, "ok");
}

}  // namespace upload
