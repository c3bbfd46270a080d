// "/api/uploadPwa": a file the whiteboard shows inside a page, stored under
// ./up/awb/{meetId}/{fileId}/ and answered with its address. The meeting and
// the sender are not checked; the two folder names must be plain components.
#include <nlohmann/json.hpp>

#include "lib/http/Offload.hpp"
#include "lib/ids/UniqueId.hpp"
#include "pkg/Config/Config.hpp"
#include "pkg/logger/Log.hpp"
#include "pkg/upload/Handlers.hpp"
#include "pkg/upload/Layout.hpp"
#include "pkg/upload/Names.hpp"
#include "pkg/upload/Request.hpp"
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

std::expected<Stored, Refusal> storeBoardFile(http::Form& form, const std::string& meetId,
                                              const std::string& fileId) {
    const http::FormFile* part = form.file("file");
    if (!isPlainComponent(meetId) || !isPlainComponent(fileId))
        return std::unexpected(Refusal{kServerError, "internal"});
    const std::string dir = awbDir(meetId, fileId);
    if (auto made = makeDir(dir); !made) {
        LOG_ERROR(made.error());
        return std::unexpected(Refusal{kServerError, "internal"});
    }
    const std::string ext = lowerCase(fileExtension(part->fileName));
    const std::string pid = ids::NewId();
    if (auto placed = placeFile(part->path, dir + pid + ext); !placed)
        return std::unexpected(Refusal{kServerError, placed.error()});
    form.release(*part);
    return Stored{"/upload/awb/" + meetId + "/" + fileId + "/" + pid + ext};
}

asio::awaitable<void> refuse(http::Exchange& exchange, const Refusal& refusal) {
    std::string body = refusal.word + "\n" + awbResult("no", "") + "\n";
    co_await exchange.respondText(refusal.status, std::move(body));
}

}  // namespace

asio::awaitable<void> UploadPwa(http::Exchange& exchange) {
    if (co_await answerPreflight(exchange)) co_return;
    LOG("start pwa file upload");
    const int64_t limit = mebibytes(Config::Get().UploadFile.MaxSize);
    auto form = co_await readForm(exchange, limit);
    if (!form) {
        LOG_ERROR("pwa file upload error: ", form.error().text);
        const Refusal refusal = refusalOf(form.error());
        // An oversized file is answered with the word alone.
        if (refusal.word == "maxsize")
            co_await replyError(exchange, refusal.status, refusal.word);
        else
            co_await refuse(exchange, refusal);
        co_return;
    }
    const http::FormFile* part = form->file("file");
    if (!part) {
        const Refusal noFile{bhttp::status::bad_request, "http: no such file"};
        co_await refuse(exchange, noFile);
        co_return;
    }
    if (static_cast<int64_t>(part->size) > limit) {
        co_await replyError(exchange, kServerError, "maxsize");
        co_return;
    }
    const std::string meetId = formValue(exchange, *form, "meetId");
    const std::string fileId = formValue(exchange, *form, "fileId");
    http::Form& fields = *form;
    auto workers = webserver::RequestWorkers().get_executor();
    auto work = [&fields, meetId, fileId] { return storeBoardFile(fields, meetId, fileId); };
    auto stored = co_await http::offload(workers, std::move(work));
    if (!stored) {
        co_await refuse(exchange, stored.error());
        co_return;
    }
    LOG("upload Completed awb file ", stored->url);
    const std::string result = awbResult("ok", stored->url);
    co_await replyJson(exchange, result);
}

}  // namespace upload
