/*
 * Connects the whiteboard to configuration, the database, the HTTP client and the meeting code.
 * NewServices builds one Services object from checked settings and from closures over the database
 * and the optimizer's client. LendServices puts that object in a slot, and the save, load and
 * optimizer code reads it through GetServices, so it must be lent before a board is loaded or
 * saved. Install gives the meeting code its entry points into the whiteboard.
 */
#include "pkg/Config/Config.hpp"
#include "pkg/Config/Seconds.hpp"
#include "pkg/logger/Log.hpp"
#include "pkg/meeting/Extensions.hpp"
#include "pkg/meeting/Meeting.hpp"
#include "pkg/whiteboard/Messages.hpp"
#include "pkg/whiteboard/Persistence.hpp"
#include "pkg/whiteboard/Services.hpp"

namespace whiteboard {

namespace {
lifetime::Slot<Services> lentServices("whiteboard::GetServices");
}  // namespace

lifetime::Lease LendServices(Services& services) {
    return lentServices.lend(services);
}

const Services& GetServices() {
    return lentServices.get();
}

// Checks the settings in turn and returns the text of the first failure, so a bad value yields no
// Settings at all rather than a partly filled one.
std::expected<Settings, std::string> SettingsFromConfig() {
    const auto& wb = Config::Get().Whiteboard;
    Settings settings;
    settings.Optimized = wb.Optimized;
    settings.OptimizedUrl = wb.OptimizedUrl;
    settings.OptimizedType = wb.OptimizedType;
    const auto interval = Config::PositiveSeconds<std::chrono::nanoseconds>(wb.OptimizedInterval);
    if (!interval)
        return std::unexpected(
            "whiteboard.optimized_interval must be a positive number of seconds (the period of "
            "the whiteboard save), not " +
            fmt::format("{}", wb.OptimizedInterval));
    settings.OptimizedInterval = *interval;
    const auto timeout = Config::PositiveSeconds<std::chrono::milliseconds>(wb.OptimizedTimeout);
    if (!timeout)
        return std::unexpected(
            "whiteboard.optimized_timeout must be a positive number of seconds (the time limit of "
            "one optimizer call), not " +
            fmt::format("{}", wb.OptimizedTimeout));
    settings.OptimizedTimeout = *timeout;
    // A page limit below the update limit would admit updates that fit on no page: with 100 and
    // 50, an update of 80 passes the first and fails the second. The check must also precede the
    // casts, which would turn a negative number into a huge size.
    if (wb.MaxUpdateBytes <= 0 || wb.MaxPageBytes < wb.MaxUpdateBytes)
        return std::unexpected(fmt::format(
            "whiteboard.max_update_bytes must be positive and whiteboard.max_page_bytes at least "
            "as large, not {} and {}",
            wb.MaxUpdateBytes, wb.MaxPageBytes));
    settings.MaxUpdateBytes = static_cast<size_t>(wb.MaxUpdateBytes);
    settings.MaxPageBytes = static_cast<size_t>(wb.MaxPageBytes);
    const auto resend = Config::PositiveSeconds<std::chrono::milliseconds>(wb.PageResendInterval);
    if (!resend)
        return std::unexpected(
            "whiteboard.page_resend_interval must be a positive number of seconds, not " +
            fmt::format("{}", wb.PageResendInterval));
    settings.PageResendInterval = *resend;
    return settings;
}

std::expected<std::unique_ptr<Services>, std::string> NewServices() {
    auto settings = SettingsFromConfig();
    if (!settings) return std::unexpected(settings.error());

    auto services = std::make_unique<Services>();
    services->settings = *settings;
    services->AddDoc = [](sqldb::ProfessionalDocDb& row) { return sqldb::AddDoc(row); };
    services->GetDoc = [](int32_t meetId, int64_t fileId, const std::string& docId) {
        return sqldb::GetDoc(meetId, fileId, docId);
    };
    // The closure keeps its own copy of the client, so the time limit is fixed here; changing the
    // settings of the finished Services does not alter it.
    const httpclient::Client client(httpclient::Options{.timeLimit = settings->OptimizedTimeout});
    services->Post = [client](const std::string& url, const std::string& body,
                              const std::string& contentType) {
        return client.Post(url, body, contentType);
    };
    return services;
}

void Install(meeting::Extensions& ext) {
    ext.ParsePwb = ParsePwb;
    ext.SendActiveDocToUser = SendActiveDocToUser;
    ext.NewProfessionalWhiteboard = NewProfessionalWhiteboard;
    ext.AddFileToBoard = [](const meeting::MeetingPtr& meet, const main::FileModel& file) {
        AddFileToBoard(meet, file);
    };
    // Reads only page 1 of file 0, the page a new board starts on.
    ext.LoadWhiteboard = [](const meeting::MeetingPtr& meet) {
        if (const auto board = BoardOf(meet)) LoadFromDb(meet->ID, *board, {0, "1"});
    };
    ext.SetSaveInterval = [](const meeting::MeetingPtr& meet) { SetSaveInterval(BoardOf(meet)); };
    ext.StopWhiteboardSave = [](const meeting::MeetingPtr& meet) { StopSave(BoardOf(meet)); };
}

// Runs one pass per board on the calling thread, without optimizer calls; periodic saves are not
// stopped.
void SaveNow(const std::vector<meeting::MeetingPtr>& meetings) {
    for (const auto& meet : meetings)
        if (const auto board = BoardOf(meet)) whiteboardSave(*board, false);
}

}  // namespace whiteboard
