/*
 * Serves recorded MP4 files to callers who may have them. A request passes the method and name
 * checks on the network side, then mayDownload runs on the request workers, because its database
 * lookups block. A verdict other than 200 is answered as short plain text; otherwise the path is
 * rewritten and the shared file server sends the file.
 */
#include "pkg/webserver/RecordingDownload.hpp"

#include <charconv>

#include "lib/http/FileServer.hpp"
#include "lib/http/Offload.hpp"
#include "pkg/Config/Config.hpp"
#include "pkg/logger/Log.hpp"
#include "pkg/sqldb/Queries.hpp"
#include "pkg/webserver/ApiCallers.hpp"
#include "pkg/webserver/ApiOperations.hpp"
#include "pkg/webserver/RequestWorkers.hpp"

namespace webserver {

namespace {

constexpr std::string_view kPrefix = "/recordings/";

// Accepts a bare file name only: no slash can pass, so a name cannot lead out of the recordings
// directory, and a leading dot is refused. The size test asks for at least one character before
// ".mp4".
bool plainRecordingName(std::string_view name) {
    if (name.size() <= 4 || !name.ends_with(".mp4") || name.front() == '.') return false;
    // The unsigned type matters, since isalnum is undefined for negative char values.
    for (unsigned char c : name)
        if (!(std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == '+')) return false;
    return true;
}

// 200 when the caller may have the file, otherwise the status to answer.
http::bhttp::status mayDownload(const std::string& name, const std::string& key) {
    // The checks run from caller to file: key, account, meeting id in the name, ownership,
    // booking. A caller with no valid key gets 401 and learns nothing about which recordings
    // exist.
    if (key.empty()) return http::bhttp::status::unauthorized;
    ApiReqModel envelope;
    envelope.Secret = key;
    envelope.Type = "RecordFileList";
    auto caller = GetApiUserByGuid(envelope);
    if (!caller) return http::bhttp::status::unauthorized;
    const int32_t meetId = MeetOfRecordingFile(name);
    if (meetId <= 0) return http::bhttp::status::not_found;
    // Only role 0 is held to its own meetings; other roles skip the ownership test but still need
    // the file to be booked.
    if (caller->role() == 0) {
        auto meet = ReadMeetInfo(meetId);
        if (!meet) return http::bhttp::status::not_found;
        if (meet->ownerid() != caller->id()) return http::bhttp::status::forbidden;
    }
    auto booked = sqldb::RecordFileList(1, meetId, "", "ID", "desc", -1);
    // A failed query answers 503, so that a database fault is not mistaken for a missing
    // recording.
    if (!booked) return http::bhttp::status::service_unavailable;
    for (const auto& row : booked->rows)
        if (row.filename() == name) return http::bhttp::status::ok;
    return http::bhttp::status::not_found;
}

http::FileServerOptions filesOptions() {
    http::FileServerOptions options;
    options.root = Config::Get().Recorder.FilesDir;
    return options;
}

class RecordingDownload final : public http::Handler {
  public:
    RecordingDownload() : files_(std::make_shared<http::FileServer>(filesOptions())) {}

    boost::asio::awaitable<void> serve(http::Exchange& exchange) override {
        // The handler expects to be mounted under kPrefix, whose 12 characters are cut off here
        // without a check.
        const std::string name = exchange.path().substr(kPrefix.size());
        const auto keyField = exchange.request().find("X-Convoke-Key");
        const std::string key =
            keyField == exchange.request().end() ? std::string() : std::string(keyField->value());
        // A name that fails the check below keeps this value and is answered 404 without any
        // database work.
        http::bhttp::status verdict = http::bhttp::status::not_found;
        if (exchange.method() != http::bhttp::verb::get &&
            exchange.method() != http::bhttp::verb::head)
            verdict = http::bhttp::status::method_not_allowed;
        else if (plainRecordingName(name)) {
            // Named, not a temporary of the co_await: GCC 12 destroys those twice.
            auto check = [name, key] { return mayDownload(name, key); };
            auto workers = RequestWorkers().get_executor();
            verdict = co_await http::offload(workers, std::move(check));
        }
        if (verdict != http::bhttp::status::ok) {
            http::StringResponse response(verdict, 11);
            response.set(http::bhttp::field::content_type, "text/plain; charset=utf-8");
            response.body() = std::string(http::bhttp::obsolete_reason(verdict));
            response.prepare_payload();
            co_await exchange.write(response);
            co_return;
        }
        // The file server resolves paths against its root, so the prefix has to go:
        // "/recordings/a.mp4" becomes "/a.mp4".
        exchange.setPath("/" + name, "/" + name);
        co_await files_->serve(exchange);
    }

  private:
    std::shared_ptr<http::FileServer> files_;
};

}  // namespace

// Counts back eight characters from the first "T" and reads what stands before them. In
// "4220240131T10.mp4" the "T" is at 10, so the first 2 characters give 42. At least one character
// must be left for the id, and stray characters or a number too large for int32_t give 0. A
// leading minus is parsed, which is why mayDownload refuses values below 1 and not just 0.
int32_t MeetOfRecordingFile(std::string_view fileName) {
    const size_t t = fileName.find('T');
    if (t == std::string_view::npos || t <= 8) return 0;
    const std::string_view digits = fileName.substr(0, t - 8);
    int32_t id = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    return ec == std::errc() && end == digits.data() + digits.size() ? id : 0;
}

http::HandlerPtr RecordingDownloadHandler() {
    return std::make_shared<RecordingDownload>();
}

}  // namespace webserver
