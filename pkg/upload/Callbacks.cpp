// "/api/FileServer" and "/api/OfficeFileServer": an external file server has
// stored (and converted) a file itself and registers its record with the
// meeting, which is loaded when it is not live. The reply does not wait.
// These calls put records into any meeting, so only the file server may make
// them: it proves itself with the API secret, given as the "secret" value of
// the query.
#include "dto/ApiJson.hpp"
#include "lib/http/Query.hpp"
#include "pkg/Config/Config.hpp"
#include "pkg/MeetService/MeetStore.hpp"
#include "pkg/logger/Log.hpp"
#include "pkg/meeting/Background.hpp"
#include "pkg/upload/Handlers.hpp"
#include "pkg/upload/MeetFiles.hpp"
#include "pkg/upload/Request.hpp"
#include "pkg/utils/MaskedRecord.hpp"
#include "pkg/webserver/ApiPlain.hpp"
#include "pkg/webserver/ApiText.hpp"

namespace upload {

namespace {

// A record is a few hundred bytes; anything near this is not one.
constexpr std::size_t kRecordLimit = 1 << 20;

// Whether the caller holds the API secret; with none configured, nobody does.
bool fromFileServer(const http::Exchange& exchange) {
    const std::string& secret = Config::Get().Api_secret;
    const auto given = http::queryValue(exchange.rawQuery(), "secret");
    return !secret.empty() && given && webserver::EqualConstantTime(*given, secret);
}

// The body as one record; the bad-request reply has been written when not.
template <typename Record>
asio::awaitable<std::optional<Record>> readRecord(http::Exchange& exchange) {
    Record record;
    auto body = co_await exchange.readBody(kRecordLimit);
    std::string error;
    if (!body)
        error = body.error().message();
    else if (auto decoded = dto::FromApiJsonText(*body, record); !decoded)
        error = decoded.error().message;
    if (error.empty()) co_return record;
    LOG_ERROR(error);
    const std::string reply = webserver::ApiBadResponse::BadRequest().ToJson().dump();
    co_await replyJson(exchange, reply);
    co_return std::nullopt;
}

template <typename Record>
asio::awaitable<void> registerRecord(http::Exchange& exchange, const char* receivedLog,
                                     void (*add)(const meeting::MeetingPtr&, const Record&)) {
    if (co_await answerPreflight(exchange)) co_return;
    if (!fromFileServer(exchange)) {
        LOG("file server callback refused: no valid secret");
        co_await replyError(exchange, bhttp::status::forbidden, "forbidden");
        co_return;
    }
    auto record = co_await readRecord<Record>(exchange);
    if (!record) co_return;
    LOG(receivedLog, utils::MaskedRecord(*record));
    meeting::Go([record = *record, add] {
        auto meet = MeetService::GetOrCreate(record.meet_id());
        if (!meet) {
            LOG_ERROR("meeting ", record.meet_id(), " for a file server record: ", meet.error());
            return;
        }
        add(*meet, record);
    });
    co_await replyText(exchange, "ok");
}

void addFile(const meeting::MeetingPtr& meet, const main::FileModel& file) {
    AddFileToMeet(meet, file);
}

void addOfficeFile(const meeting::MeetingPtr& meet, const main::OfficeFile& file) {
    if (auto added = AddOfficeFileToMeet(meet, file); !added) LOG_ERROR(added.error());
}

}  // namespace

asio::awaitable<void> FileServer(http::Exchange& exchange) {
    LOG("api file server ....................................");
    co_await registerRecord<main::FileModel>(exchange, "get api req from file server :: ", addFile);
}

asio::awaitable<void> OfficeFileServer(http::Exchange& exchange) {
    LOG("api office file server ....................................");
    co_await registerRecord<main::OfficeFile>(
        exchange, "get api req from office file server :: ", addOfficeFile);
}

}  // namespace upload
